/*
 * Checks that Warn records a repeated text once, in first-seen order, and that ForgetWarnings
 * empties the record.
 */
#include "output/warning.h"

#include <gtest/gtest.h>

namespace twinsweep {
namespace {

TEST(WarningTest, EachTextAtMostOncePerRun) {
  // The record is static, so warnings from earlier tests could remain.
  ForgetWarnings();
  Warn("ignoring unknown option '-Foo'");
  Warn("ignoring extra argument 'X' (the packet is 'Y')");
  Warn("ignoring unknown option '-Foo'");
  EXPECT_EQ(WarningsGiven(),
            (std::vector<std::string>{
                "ignoring unknown option '-Foo'",
                "ignoring extra argument 'X' (the packet is 'Y')"}));
  ForgetWarnings();
  EXPECT_TRUE(WarningsGiven().empty());
}

}  // namespace
}  // namespace twinsweep
