/*
 * Turns text into a number in two steps: Read checks the characters and notes a decimal point,
 * then FieldNumber applies the implied decimals only if there was none.
 */
#include "edits/field_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace korva {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// The text's number, and whether it holds a decimal point.
std::optional<double> Read(std::string_view text, bool& point) {
  text = Trim(text);
  point = false;
  if (text.empty()) return std::nullopt;
  size_t k = text[0] == '-' || text[0] == '+' ? 1 : 0;
  bool digits = false;
  // Refuses text strtod would take in whole or in part, such as "1e5", "0x10" or "1 2".
  for (; k < text.size(); ++k) {
    if (text[k] >= '0' && text[k] <= '9') {
      digits = true;
    } else if (text[k] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text[0] == '+' ? text.substr(1) : text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::optional<double> PlainNumber(std::string_view text) {
  bool point;
  return Read(text, point);
}

std::optional<double> FieldNumber(std::string_view field, int32_t decimals) {
  bool point;
  std::optional<double> value = Read(field, point);
  // "-05" with 1 decimal is read as -5 and becomes -0.5.
  if (value && !point && decimals > 0) *value /= std::pow(10.0, decimals);
  return value;
}

}  // namespace korva
