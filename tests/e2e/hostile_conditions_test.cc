// End-to-end runs of twnsweep under conditions set up to break it: a packet
// too large for its formats, two runs on one packet, folders that cannot be
// listed, links and FIFOs where files belong, signals in the middle of a
// run, index file names taken by other things, a packet path that is a
// symbolic link. Each case starts from the reproduction of the fault it
// guards against and checks the exit code, the run's lines, its diagnostic
// and every file the run may or may not touch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildMessagesDat;
using testkit::TextMessage;

constexpr char kPacket[] = "MESSAGES.DAT";
constexpr char kBackup[] = "MESSAGES.BAK";
constexpr char kStore[] = "MSGSDUPE.CRC";
constexpr char kNotFound[] = "QWK packet to process not found.";
constexpr char kTooLarge[] = "QWK packet is too large (2 GiB at most)";

// The channel lines of a run hold lines, one after another; with atEnd,
// as its last lines.
testing::AssertionResult ShowsLines(const ToolResult& result,
                                    const std::vector<std::string>& lines,
                                    bool atEnd = true) {
  const std::vector<std::string> shown = ChannelLines(result.console);
  for (size_t at = 0; at + lines.size() <= shown.size(); ++at) {
    if ((!atEnd || at + lines.size() == shown.size()) &&
        std::equal(lines.begin(), lines.end(), shown.begin() + at)) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << "console:\n"
                                     << Printable(result.console);
}

// A file of size bytes that begins with a real packet and is a hole after
// it, as a packet of that size would look to the run's size test.
void MakeSparsePacket(const std::string& path, uint64_t size) {
  ASSERT_TRUE(testkit::WriteFileBytes(
      path, BuildMessagesDat({TextMessage(1, 1), TextMessage(2, 1)})));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// A packet of 4 GiB came out of its second run short of the messages the
// first kept: the scan marker's 32-bit length wrapped. The run now refuses
// a message file of 2 GiB or more by its size, in both modes, and the
// backup that the recovery path would read as well, before it touches
// anything.
TEST(HostileConditionsTest, PacketOf2GiBOrMoreIsRefused) {
  constexpr uint64_t k2GiB = uint64_t{1} << 31;
  struct Case {
    const char* name;
    const char* file;  // the message file made, of size bytes
    uint64_t size;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> tail;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"2 GiB, remove mode",
       kPacket,
       k2GiB,
       {kPacket},
       4,
       {kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.DAT': 2147483648 bytes, 2 GiB or "
       "more\n"},
      {"4 GiB, keep mode",
       kPacket,
       2 * k2GiB,
       {kPacket, "-NoK"},
       4,
       {kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.DAT': 4294967296 bytes, 2 GiB or "
       "more\n"},
      {"a backup of 2 GiB read in place of a missing packet",
       kBackup,
       k2GiB,
       {kPacket},
       4,
       {kNotFound, kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.BAK': 2147483648 bytes, 2 GiB or "
       "more\n"},
      // Its scan ends at the first record of the hole, a netstatus record.
      {"a byte less, keep mode",
       kPacket,
       k2GiB - 1,
       {kPacket, "-NoK"},
       0,
       {"Netstatus found. Stopping scan."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeSparsePacket(dir.File(c.file), c.size);
    const TreeSnapshot before = SnapshotTree(dir.path());
    const ToolResult result = RunTool(dir.path(), c.args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_TRUE(ShowsLines(result, c.tail, c.exitCode != 0));
    EXPECT_EQ(result.errors, c.diagnostic);
    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_EQ(after[kStore], "");
    after.erase(kStore);
    EXPECT_TRUE(SameTree(before, after));
  }
}

}  // namespace
}  // namespace twinsweep::e2e
