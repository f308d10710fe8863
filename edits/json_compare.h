// Unknown members' values compared as JSON values rather than as texts: two
// values that differ only in layout (white space, line ends) or in how a
// string's characters are escaped are equal, and every difference is shown
// where it is.
#ifndef KORVA_EDITS_JSON_COMPARE_H_
#define KORVA_EDITS_JSON_COMPARE_H_

#include <cstdint>
#include <functional>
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

// One difference between two JSON values.
struct JsonChange {
  // changed, added, removed or moved.
  std::string what;
  // The path down to it in jq's form: .a, .["b c"], .a[2], .[0]; a name
  // that is not an identifier (or is one of jq's words) in brackets as jq
  // writes the string. Empty for the whole value. An added, moved or changed
  // element is found by its place in the new value, a removed one by its
  // place in the old one.
  std::string at;
  // The value there before and after, compacted: both for changed, `after`
  // for added, `before` for removed.
  std::string before;
  std::string after;
  // For moved: its 1-based position in the old and the new object or array,
  // and their lengths.
  int64_t oldPosition = 0;
  int64_t oldCount = 0;
  int64_t newPosition = 0;
  int64_t newCount = 0;
};

// Compares the two texts as JSON values and reports every difference, in
// the order of the new value (a removed element where it stood), without
// recursion (their nesting has no bound). Objects' members are paired by
// name; arrays' elements first when they are equal, then, between those
// that kept their place, in order, so that an element that changed inside
// is shown inside. Of the paired members or elements, the longest run that
// kept its order stays in place and every other one is reported moved, so
// that the new order can be read from the changes. A member or element that
// changed is looked into as far as both sides are objects or both arrays;
// below that the change is shown whole. Returns whether the values are equal.
bool DiffJson(std::string_view before, std::string_view after,
              const std::function<void(JsonChange&&)>& report);

}  // namespace korva

#endif  // KORVA_EDITS_JSON_COMPARE_H_
