// The number a numeric field of the data file holds, and so the number a
// numeric item's code stands for. One rule for every reader of codes: the
// export, the checks of a dictionary and of a data file, the codebook.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korva {

// A code or a field is read as the data file's field would be: blanks around
// it allowed, a sign, digits, at most one decimal point. Without a point its
// digits carry the item's implied decimals ("9999999" with 2 decimals is
// 99999.99, as sort's standard MISSING is written); with a point it is the
// number as written ("99999.99"). Empty, blank, or anything else: none.
std::optional<double> FieldNumber(std::string_view field, int32_t decimals);

// The same text read as written, with no implied decimals.
std::optional<double> PlainNumber(std::string_view text);

}  // namespace korva
