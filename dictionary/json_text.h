// Pieces of the file format shared by the reader and the writer: the names of
// the special values and JSON text helpers. The members are in format.h.
#ifndef KORVA_DICTIONARY_JSON_TEXT_H_
#define KORVA_DICTIONARY_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "dictionary/model.h"

namespace korva {

// The names the `special` member gives the three kinds of special value:
// the name of `code`, empty for any other code; and the code a name stands
// for, 0 for a text that names none.
std::string_view SpecialName(int32_t code);
int32_t SpecialCodeOf(std::string_view name);
// Why a `special` member that is neither is refused.
inline constexpr std::string_view kSpecialRefusal =
    "'special' must be \"MISSING\", \"NOTAPPL\", \"DEFAULT\" or an integer code";

// Checks the one JSON value that starts at `p` (after any white space) and
// steps over it. Nesting depth is bounded only by memory: the check keeps its
// own stack instead of recursing.
//
// On success returns true and sets `p` just past the value. On failure returns
// false, sets `p` at the offending character and `what` to the reason. The
// text must stay readable up to `end`.
bool SkipJsonValue(const char*& p, const char* end, std::string& what);

// The first escape in `body`, the text between a JSON string's quotes, that
// stands for no character: an escape JSON does not have, or a surrogate
// escape (\ud800 to \udfff) that is not one half of a high-low pair.
// `offset` is where the escape's backslash stands in `body`.
struct EscapeFault {
  enum Kind { kNone, kBadEscape, kLoneSurrogate } kind = kNone;
  size_t offset = 0;
};
EscapeFault FindEscapeFault(std::string_view body);

// The length (1 to 4) of the well-formed UTF-8 character at `s`, of which
// `available` bytes (at least 1) can be read; 0 when it is no character: a
// stray byte, an overlong form, a surrogate, past U+10FFFF, or cut short.
size_t Utf8CharLength(const unsigned char* s, size_t available);

// Appends `text` to `out` as a JSON string with its quotes, escaping only
// what JSON requires: the quote, the backslash and control characters.
void AppendJsonString(std::string& out, std::string_view text);
// The same without the quotes. Each character is escaped on its own, so a
// text cut at character boundaries gives, piece by piece, the same bytes.
void AppendJsonStringBody(std::string& out, std::string_view text);

// The 1-based line and column of `offset` in `text`; a column counts bytes.
struct TextPosition {
  int64_t line;
  int64_t column;
};
TextPosition PositionOf(std::string_view text, size_t offset);

}  // namespace korva

#endif  // KORVA_DICTIONARY_JSON_TEXT_H_
