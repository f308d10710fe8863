// Unknown members' values compared as JSON values rather than as texts: two
// values that differ only in layout (white space, line ends) or in how a
// string's characters are escaped are equal.
#ifndef KORVA_EDITS_JSON_COMPARE_H_
#define KORVA_EDITS_JSON_COMPARE_H_

#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The tokens of a JSON text, each in one spelling: a string with its escapes
// decoded and written again as QuoteText (diff.h) writes it, a number or a
// word as it is written, no white space. A string holding an escape that
// stands for no character keeps its spelling. The text is not checked: the
// reader accepted it.
std::vector<std::string> JsonTokens(std::string_view json);

// The text with no white space between its tokens, in their one spelling.
std::string CompactJson(std::string_view json);

// Where two JSON values first differ.
struct JsonDifference {
  bool equal = true;
  // The path down to the smallest value that holds the first difference, in
  // jq's form (.a[2].["b c"]); empty for the whole value.
  std::string at;
  // That value on each side, compacted.
  std::string before;
  std::string after;
};

// Compares the two texts as JSON values, token by token, without recursion
// (their nesting has no bound). Object members are compared in their order.
JsonDifference CompareJson(std::string_view before, std::string_view after);

}  // namespace korva

#endif  // KORVA_EDITS_JSON_COMPARE_H_
