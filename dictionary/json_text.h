// JSON text helpers shared by the reader and the writer.
#ifndef KORVA_DICTIONARY_JSON_TEXT_H_
#define KORVA_DICTIONARY_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

// Checks the one JSON value that starts at `p` (after any white space) and
// steps over it. Nesting depth is bounded only by memory: the check keeps its
// own stack instead of recursing.
//
// On success returns true and sets `p` just past the value. On failure returns
// false, sets `p` at the offending character and `what` to the reason. The
// text must stay readable up to `end`.
bool SkipJsonValue(const char*& p, const char* end, std::string& what);

// Appends `text` to `out` as a JSON string with its quotes, escaping only
// what JSON requires: the quote, the backslash and control characters.
void AppendJsonString(std::string& out, std::string_view text);

// The 1-based line and column of `offset` in `text`; a column counts bytes.
struct TextPosition {
  int64_t line;
  int64_t column;
};
TextPosition PositionOf(std::string_view text, size_t offset);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_TEXT_H_
