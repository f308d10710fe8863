/*
 * Runs a table of fields through FieldNumber, comparing first whether there is a number and then
 * its value, and checks PlainNumber on its own.
 */
#include "edits/field_number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korva {
namespace {

struct Case {
  std::string field;
  int32_t decimals;
  // nullopt marks text that must be refused.
  std::optional<double> want;
};

TEST(FieldNumberTest, ReadsAFieldAsTheDataReaderDoes) {
  const Case cases[] = {
      {"9999999", 2, 99999.99},   // implied decimals
      {"99999.99", 2, 99999.99},  // a point: the number as written
      {"  12", 0, 12},            // blanks before, as fixed-width files write them
      {"12  ", 1, 1.2},          {"-05", 1, -0.5},         {"+7", 0, 7},
      {"1.5", 3, 1.5},           {".5", 0, 0.5},           {"", 0, std::nullopt},
      {"   ", 2, std::nullopt},  {"1 2", 0, std::nullopt}, {"1.2.3", 0, std::nullopt},
      {"-", 0, std::nullopt},    {".", 0, std::nullopt},   {"1e5", 0, std::nullopt},
      {"0x10", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.field + "' with " + std::to_string(c.decimals));
    const std::optional<double> got = FieldNumber(c.field, c.decimals);
    // Ends the test when only one side holds a number, so the dereference of `got` below never
    // meets an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(FieldNumberTest, PlainNumberCarriesNoImpliedDecimals) {
  // The digits stay whole here, where FieldNumber with 2 decimals gives 99999.99.
  EXPECT_DOUBLE_EQ(*PlainNumber("9999999"), 9999999);
  EXPECT_FALSE(PlainNumber("abc").has_value());
}

}  // namespace
}  // namespace korva
