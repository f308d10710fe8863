/*
 * Checks that comparing the parsed census example with itself through DiffDictionaries yields an
 * empty list of changes.
 */
#include "app/korva_dict_diff.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace korva::testing {
namespace {

TEST(DictDiffTest, EqualDictionariesHaveNoChanges) {
  const CDataDict dict = MustParse(ReadFile(SourcePath("examples/census.json")));
  EXPECT_TRUE(DiffDictionaries(dict, dict).empty());
}

}  // namespace
}  // namespace korva::testing
