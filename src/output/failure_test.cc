/*
 * Checks the diagnostic text built from a Failure and the way Status carries one. The first test
 * runs a table of failures through DiagnosticLine, covering an errno, a reason, an empty path and
 * both causes at once. The second covers a Status with and without a failure.
 */
#include "output/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace twinsweep {
namespace {

TEST(FailureTest, DiagnosticLine) {
  struct Case {
    const char* name;
    Failure failure;
    const char* expected;
  } cases[] = {
      {"errno",
       SystemFailure(ExitCode::kFileError, "line", "cannot open tracking file",
                     "nodir/X.CRC", ENOENT),
       "twnsweep: cannot open tracking file 'nodir/X.CRC': No such file or "
       "directory"},
      {"reason",
       ReasonFailure(ExitCode::kFileError, "line", "nothing to scan in",
                     "M.DAT", "12 bytes"),
       "twnsweep: nothing to scan in 'M.DAT': 12 bytes"},
      {"no path",
       ReasonFailure(ExitCode::kBadInvocation, "line", "invalid -MC", "",
                     "10 is outside 32 to 32756"),
       "twnsweep: invalid -MC: 10 is outside 32 to 32756"},
      {"action alone",
       ReasonFailure(ExitCode::kBadInvocation, "", "no QWK packet named", "",
                     ""),
       "twnsweep: no QWK packet named"},
      {"errno wins over a reason",
       [] {
         // SystemFailure leaves reason empty, so it is set by hand to get a Failure holding both
         // causes.
         Failure f = SystemFailure(ExitCode::kDiskFull, "Error, disk full",
                                   "cannot write", "MESSAGES.NEW", ENOSPC);
         f.reason = "unused";
         return f;
       }(),
       "twnsweep: cannot write 'MESSAGES.NEW': No space left on device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticLine(c.failure), c.expected) << c.name;
  }
}

TEST(FailureTest, StatusCarriesTheFailure) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  // The Failure converts implicitly, as it does when a step returning Status returns one.
  Status failed = SystemFailure(ExitCode::kDiskFull, "Error, disk full",
                                "cannot write", "X", ENOSPC);
  // ASSERT, not EXPECT: failure() dereferences the optional, which must hold a value.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, ExitCode::kDiskFull);
  EXPECT_EQ(failed.failure().line, "Error, disk full");
}

}  // namespace
}  // namespace twinsweep
