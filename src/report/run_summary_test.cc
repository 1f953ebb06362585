/*
 * Pins the log entry byte for byte, CR LF line ends included, by changing one totals object
 * between three calls, so later cases keep the packet name and counts set first.
 */
#include "report/run_summary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace twinsweep {
namespace {

TEST(RunSummaryTest, LogEntryBytes) {
  // The expected times are UTC; tzset makes the C library take up the new TZ before anything is
  // formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  RunTotals totals;
  totals.startTime = 978512700;  // 2001-01-03 09:05:00 UTC
  totals.packetShown = "PKT/MESSAGES.DAT";
  totals.messagesChecked = 70000;  // counters are shown in full
  totals.duplicatesFound = 3;

  EXPECT_EQ(FormatLogEntry(totals, totals.startTime + 2),
            "*****************************************\r\n"
            "Twinsweep run on 01/03/01 at 09:05\r\n"
            "  QWK file PKT/MESSAGES.DAT processed\r\n"
            "    Total messages checked   : 70000\r\n"
            "    Total duplicates purged  : 3\r\n"
            "    Total processing time    : 2 seconds\r\n");

  // Stays set for the last case too; it turns the label from "purged" to "found".
  totals.keepMode = true;
  totals.startTime = 946684800;  // 2000-01-01 00:00:00: the year shows as 00
  EXPECT_EQ(FormatLogEntry(totals, totals.startTime),
            "*****************************************\r\n"
            "Twinsweep run on 01/01/00 at 00:00\r\n"
            "  QWK file PKT/MESSAGES.DAT processed\r\n"
            "    Total messages checked   : 70000\r\n"
            "    Total duplicates found   : 3\r\n"
            "    Total processing time    : 0 seconds\r\n");

  // Past 2106 the start no longer fits 32 bits.
  totals.startTime = 4354819200;  // 2108-01-01 00:00:00
  // Cut to 32 bits, this start would be 59851904 and show a day in 1971. The 65 seconds are not
  // split into minutes.
  EXPECT_EQ(FormatLogEntry(totals, totals.startTime + 65),
            "*****************************************\r\n"
            "Twinsweep run on 01/01/08 at 00:00\r\n"
            "  QWK file PKT/MESSAGES.DAT processed\r\n"
            "    Total messages checked   : 70000\r\n"
            "    Total duplicates found   : 3\r\n"
            "    Total processing time    : 65 seconds\r\n");
}

}  // namespace
}  // namespace twinsweep
