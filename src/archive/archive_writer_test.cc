/*
 * Exercises the archive rewrite end to end: the tests build a packet archive in a temporary
 * folder, open it, describe the change in an ArchiveEdit, write the new archive beside the old one
 * and read both back to compare. The fixture holds the folder and paths; its Rewrite takes the
 * common road of replacing MESSAGES.DAT alone, and ExpectRewritten then judges the result member
 * by member. Tests of index files, failures and disk space build their own edit, since
 * ExpectRewritten expects the same members in the same order. In the loops over cases the paths
 * are reused, so a case clears or overwrites what the one before it left.
 */
#include "archive/archive_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"
#include "fixtures/real_data.h"
#include "output/warning.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

namespace fs = std::filesystem;
namespace tk = twinsweep::testkit;

// An even number of seconds: a ZIP time holds two-second steps.
constexpr int64_t kRunTime = 1798200000;  // 2026-12-25

// Host system codes of a ZIP member, which tell how its attributes are read: DOS attribute bits
// sit in the lowest byte, a Unix file mode in the upper 16 bits. The tests below set attributes to
// match.
constexpr uint8_t kOpsysDos = 0;
constexpr uint8_t kOpsysUnix = 3;

// Two messages numbered from first, so that calls with different numbers, such as 1 for the old
// content and 10 for the new, give bytes that can be told apart.
std::string MessagesDat(int first) {
  return tk::BuildMessagesDat(
      {tk::TextMessage(first, 0), tk::TextMessage(first + 1, 1)});
}

// Bytes that deflate poorly: each a step of a small generator.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  // The seed is fixed, so a given size yields the same bytes in the test and in anything it
  // starts.
  uint32_t state = 12345;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps at 32 bits by rule, which this generator relies on.
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short cycles,
    // which deflate could exploit. The first state is 3554416254, so the first byte is 0xD3.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Gives each test its own folder, with the old archive, the new one and the work files under it,
// and removes the whole tree afterwards.
class ArchiveWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tk::MakeTempDir("archive-writer");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/ID.QWK";
    newPath_ = ArchiveNewName(path_);
    work_ = dir_ + "/WORK";
    // The work folder lies inside dir_, so a listing of dir_ shows WORK beside the archives.
    ASSERT_TRUE(MakeFolder(work_, 0700));
  }
  void TearDown() override { tk::RemoveTree(dir_); }

  // The names directly in folder, without descending. A directory iterator promises no order, so
  // they are sorted to be compared with a fixed list.
  std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes the archive anew from archivePath with MESSAGES.DAT replaced by
  // messages; the new archive is newPath_.
  Status Rewrite(const std::string& archivePath, const std::string& messages) {
    QwkArchive archive;
    // An archive that cannot be opened ends the rewrite here with that failure, which the caller
    // sees as its status.
    TWINSWEEP_RETURN_IF_FAILED(OpenQwkArchive(archivePath, &archive));
    const std::string workFile = work_ + "/MESSAGES.DAT";
    RemoveFile(workFile);
    // EXPECT rather than ASSERT: a fatal assertion returns nothing, and this method has to return
    // a Status.
    EXPECT_TRUE(tk::WriteFileBytes(workFile, messages));
    ArchiveEdit edit;
    edit.replaced.push_back({archive.messages, workFile});
    edit.modificationTime = kRunTime;
    // leftoversAreDead keeps its default of true, so whatever stands at newPath_ is cleared before
    // writing. The leftovers test depends on this.
    return WriteArchive(archive, edit, newPath_);
  }

  std::string dir_;
  std::string path_;
  std::string newPath_;
  std::string work_;
};

// The first time a DOS date can hold, 1 January 1980, in local time as
// libzip reads DOS times.
int64_t Local1980() {
  std::tm start = {};
  // tm_year counts from 1900, and the month left at 0 is January. The -1 below lets mktime work
  // out whether daylight saving time applied.
  start.tm_year = 80;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&start));
}

// Whether unzip(1) tests the archive as sound.
bool UnzipTestPasses(const std::string& path) {
  const std::string command = "unzip -tqq '" + path + "' >/dev/null 2>&1";
  // system() gives 0 only when the shell ran and unzip ended with 0, so a mere warning, for which
  // unzip ends with 1, counts as a failure too.
  return std::system(command.c_str()) == 0;
}

// The new archive holds every member but MESSAGES.DAT as it was, down to
// the compressed bytes, and MESSAGES.DAT anew; unzip(1) takes it.
void ExpectRewritten(const std::string& oldPath, const std::string& newPath,
                     const std::string& messages, const std::string& what) {
  // Members are compared by position, so their order is checked along with their content. A fatal
  // assertion here leaves only this helper; the calling test goes on.
  std::vector<tk::MemberImage> before, after;
  std::string commentBefore, commentAfter;
  ASSERT_TRUE(tk::ReadArchive(oldPath, &before, &commentBefore)) << what;
  ASSERT_TRUE(tk::ReadArchive(newPath, &after, &commentAfter)) << what;
  EXPECT_EQ(commentAfter, commentBefore) << what;
  ASSERT_EQ(after.size(), before.size()) << what;
  for (size_t i = 0; i < before.size(); ++i) {
    const tk::MemberImage& old = before[i];
    const tk::MemberImage& now = after[i];
    const std::string tag = what + ": " + old.name;
    EXPECT_EQ(now.name, old.name) << tag;
    EXPECT_EQ(now.opsys, old.opsys) << tag;
    EXPECT_EQ(now.attributes, old.attributes) << tag;
    EXPECT_EQ(now.comment, old.comment) << tag;
    if (old.name == "MESSAGES.DAT") {
      EXPECT_TRUE(now.readable) << tag;
      // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
      EXPECT_TRUE(now.data == messages) << tag;
      // Method 8 is deflate, whatever the packing of the old member was.
      EXPECT_EQ(now.method, 8) << tag;
      EXPECT_EQ(now.mtime, kRunTime) << tag;
      EXPECT_TRUE(now.extra.empty()) << tag;
      // The checks below are for raw copies and cannot hold for new content.
      continue;
    }
    // Comparing the packed bytes, not just the unpacked ones, shows that the member was not
    // inflated and deflated again: another packer's settings could give the same data in other
    // bytes.
    EXPECT_TRUE(now.compressed == old.compressed) << tag;
    EXPECT_EQ(now.method, old.method) << tag;
    EXPECT_EQ(now.crc, old.crc) << tag;
    // A time before 1980 is a DOS date that names no real day (TESTBBS's
    // are all 0): libzip 1.7.3 reads it as some day of 1979 and writes
    // 1980 for it.
    if (old.mtime >= Local1980()) {
      EXPECT_EQ(now.mtime, old.mtime) << tag;
    }
    EXPECT_EQ(now.extra, old.extra) << tag;
    // Compared with the old state instead of demanded: a raw copy does not check the content, so a
    // member that could not be read before is still unreadable after.
    EXPECT_EQ(now.readable, old.readable) << tag;
  }
  // Nothing asks for more than an unpacker of version 2.0 can do where
  // the archive did not (a Zip64 field would ask for 4.5).
  const std::vector<uint16_t> oldVersions =
      tk::VersionsNeeded(tk::ReadFileOrEmpty(oldPath));
  const std::vector<uint16_t> newVersions =
      tk::VersionsNeeded(tk::ReadFileOrEmpty(newPath));
  ASSERT_EQ(newVersions.size(), before.size()) << what;
  // The larger of 20 and what the old archive asked for. Old members needing 10 and 20 allow up to
  // 20; one needing 45 allows 45 throughout.
  const uint16_t most = std::max<uint16_t>(
      20, *std::max_element(oldVersions.begin(), oldVersions.end()));
  for (size_t i = 0; i < newVersions.size(); ++i) {
    EXPECT_LE(newVersions[i], most) << what << ": " << after[i].name;
  }
  if (tk::HaveProgram("unzip")) {
    EXPECT_TRUE(UnzipTestPasses(newPath)) << what;
  } else {
    // A missing unzip fails the test instead of skipping the check, so that a pass means the
    // archive was really tested.
    ADD_FAILURE() << "unzip(1) is needed to test the new archive";
  }
}

TEST_F(ArchiveWriterTest, OtherMembersAreCopiedAsTheyWere) {
  const std::string messages = MessagesDat(1);
  const std::string newMessages = MessagesDat(10);
  std::vector<tk::ArchiveEntry> rich = tk::Entries({
      {"MESSAGES.DAT", messages},
      {"CONTROL.DAT", "BBS\r\n"},
      {"DOOR.ID", "DOOR = TEST\r\n"},
      {"FILES/README.TXT", std::string(5000, 'r')},
      {"000.NDX", std::string(5, '\0')},
  });
  // The replaced member gets a comment, attributes and an extra field of its own, so that the
  // check has something to find: the first two must survive the replacement, the extra field must
  // not.
  rich[0].comment = "the messages";
  rich[0].opsys = kOpsysDos;
  rich[0].attributes = 0x20;
  rich[0].extra = {{0x5455, std::string("\x01\x00\x00\x00\x00", 5)}};
  rich[1].packing = tk::Packing::kStored;
  rich[2].comment = "door";
  rich[2].opsys = kOpsysUnix;
  // A regular file with mode 0640, shifted to the upper half where Unix hosts keep it.
  rich[2].attributes = 0100640u << 16;
  // Extra fields can stand in the local header, in the central directory or in both. The entries
  // here differ in that place, so a copy that read only one of the two would lose some.
  rich[2].extra = {
      {0x5455, std::string("\x01\x10\x20\x30\x40", 5), true, false},
      {0x5455, std::string("\x01\x10\x20\x30\x40", 5), false, true},
      {0xCAFE, "local only", true, false}};
  rich[3].packing = tk::Packing::kStored;
  // An even number of seconds, which the two-second steps of ZIP times keep exactly.
  rich[3].mtime = 1000000000;
  const std::vector<tk::ArchiveEntry> escaping = tk::Entries({
      {"../x", "x"},
      {"/abs", "abs"},
      {"C:x", "cx"},
      {"a/../../b", "b"},
      {"MESSAGES.DAT", messages},
  });
  // Names not in ASCII: one flagged UTF-8 (as libzip writes a name that
  // reads as UTF-8), one in code page 437, and first one that reads as
  // UTF-8 with the flag cleared, as a packer of code page 437 may write it.
  const std::string utf8Name = "CAF\xC3\x89.TXT";
  // The helper alters the first member only, which is why the name to be stripped of its flag has
  // to lead the list.
  const std::string unflagged = tk::WithFirstMemberField(
      tk::ArchiveBytes(tk::Entries({{utf8Name, "unflagged"},
                                    {"CAF\x82.TXT", "cp437"},
                                    {"\xC3\x89T\xC3\x89.TXT", "flagged"},
                                    {"MESSAGES.DAT", messages}})),
      tk::HeaderField::kFlags, 0);
  struct Case {
    const char* name;
    std::vector<tk::ArchiveEntry> entries;  // empty: the bytes, or zip(1)
    std::string comment;
    std::string bytes;  // empty: zip(1) to a pipe
  };
  const Case cases[] = {
      {"stored and deflated, comments, attributes, extra fields", rich,
       "the archive's comment", ""},
      {"names that point out of the folder", escaping, "", ""},
      {"names not in ASCII", {}, "", unflagged},
      {"data descriptors", {}, "", ""},
  };
  // The source of the archive is chosen in this order: ready bytes if there are any, then zip(1)
  // when there are no entries either, and otherwise the builder with the entries and comment.
  for (const Case& c : cases) {
    RemoveFile(path_);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(tk::WriteFileBytes(path_, c.bytes)) << c.name;
    } else if (c.entries.empty()) {
      // Writing to a pipe, zip cannot go back to fill in sizes in the local header, so it puts
      // them in a data descriptor after the data.
      if (!tk::BuildStreamedArchive(
              path_, {{"CONTROL.DAT", "c"}, {"MESSAGES.DAT", messages}})) {
        ADD_FAILURE() << c.name << ": zip(1) is needed for this case";
        continue;
      }
    } else {
      ASSERT_TRUE(tk::BuildArchive(path_, c.entries, c.comment)) << c.name;
    }
    // Mode 0640 is set explicitly, so that the check of the new archive's permissions has definite
    // bits to look for.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read);
    Status status = Rewrite(path_, newMessages);
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    ExpectRewritten(path_, newPath_, newMessages, c.name);
    EXPECT_EQ(
        fs::status(newPath_).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.name;
    // The exact listing shows that the old archive is still there and that no temporary file of
    // libzip stayed behind.
    EXPECT_EQ(Listing(dir_),
              (std::vector<std::string>{"ID.QWK", "ID.QWK.NEW", "WORK"}))
        << c.name;
    RemoveFile(newPath_);
  }
}

TEST_F(ArchiveWriterTest, RealArchivesKeepTheirOtherMembers) {
  const std::string root = testkit::RealDataDir();
  const char* archives[] = {
      "qwknet-ansi-demo/ANSI_DEMO.QWK", "qwknet-demo1/DEMO1.QWK",
      "qwknet-multicnf/MULTICNF.QWK",   "synchronet321-hispamsx/HISPAMSX.qwk",
      "vision3-testbbs/TESTBBS.QWK",    "vision3-vision3/VISION3.QWK",
  };
  for (const char* name : archives) {
    const std::string path = root + name;
    // Skipping ends the whole test, so the first packet not found also leaves out those after it.
    if (!PathExists(path)) GTEST_SKIP() << "real packet not found: " << path;
    // The new content is the real one with two messages added. A MESSAGES.DAT opens with a
    // 128-byte header block, which substr drops from the built one so that its messages follow on
    // directly.
    const std::string messages =
        tk::ReadFileOrEmpty(fs::path(path).parent_path().string() +
                            "/extracted/MESSAGES.DAT") +
        MessagesDat(20).substr(128);
    // The new archive beside a copy: the real one's folder is not ours.
    ASSERT_TRUE(tk::WriteFileBytes(path_, tk::ReadFileOrEmpty(path)));
    Status status = Rewrite(path_, messages);
    ASSERT_TRUE(status.ok())
        << name << ": " << DiagnosticLine(status.failure());
    // The comparison is with the real archive, not with the copy at path_.
    ExpectRewritten(path, newPath_, messages, name);
    RemoveFile(newPath_);
  }
}

TEST_F(ArchiveWriterTest, IndexMembersAreReplacedRemovedAndAdded) {
  std::vector<tk::ArchiveEntry> entries = tk::Entries({
      {"MESSAGES.DAT", MessagesDat(1)},
      {"000.NDX", "old 0"},
      {"DOOR.ID", "door"},
      {"001.ndx", "old 1"},
      {"PERSONAL.NDX", "old p"},
  });
  entries[0].opsys = kOpsysDos;
  // The read-only and archive bits of DOS, an unusual pair that makes it plain where the added
  // member's attributes came from.
  entries[0].attributes = 0x21;
  entries[3].comment = "conference 1";
  ASSERT_TRUE(tk::BuildArchive(path_, entries));
  struct Case {
    const char* name;
    std::vector<std::string> newFiles;
    // The new archive's members: name and content.
    std::vector<std::pair<std::string, std::string>> members;
  };
  // In the first case 000.NDX has no successor and goes, 001.NDX fills the old 001.ndx under its
  // lower-case name and in its place after DOOR.ID, and 002.NDX, which no old member names, comes
  // last.
  const Case cases[] = {
      {"some replaced, one removed, one added",
       {"001.NDX", "PERSONAL.NDX", "002.NDX"},
       {{"MESSAGES.DAT", MessagesDat(1)},
        {"DOOR.ID", "door"},
        {"001.ndx", "new 001.NDX"},
        {"PERSONAL.NDX", "new PERSONAL.NDX"},
        {"002.NDX", "new 002.NDX"}}},
      {"none written",
       {},
       {{"MESSAGES.DAT", MessagesDat(1)}, {"DOOR.ID", "door"}}},
  };
  for (const Case& c : cases) {
    QwkArchive archive;
    ASSERT_TRUE(OpenQwkArchive(path_, &archive).ok()) << c.name;
    for (const std::string& file : c.newFiles) {
      RemoveFile(work_ + "/" + file);
      // The content carries the file's name, so a work file that went to the wrong member would
      // show.
      ASSERT_TRUE(tk::WriteFileBytes(work_ + "/" + file, "new " + file));
    }
    ArchiveEdit edit;
    edit.modificationTime = kRunTime;
    // This fills in the index members only. MESSAGES.DAT is not named in the edit, so here it is
    // copied like DOOR.ID.
    EditIndexMembers(archive, work_, c.newFiles, &edit);
    Status status = WriteArchive(archive, edit, newPath_);
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    std::vector<tk::MemberImage> members;
    ASSERT_TRUE(tk::ReadArchive(newPath_, &members)) << c.name;
    ASSERT_EQ(members.size(), c.members.size()) << c.name;
    for (size_t i = 0; i < members.size(); ++i) {
      const tk::MemberImage& member = members[i];
      EXPECT_EQ(member.name, c.members[i].first) << c.name;
      EXPECT_TRUE(member.data == c.members[i].second)
          << c.name << ": " << member.name;
      // Members other than index files were copied and need not have the run's time or be
      // deflated, so they stop here.
      if (member.name.find("NDX") == std::string::npos &&
          member.name.find("ndx") == std::string::npos) {
        continue;
      }
      EXPECT_EQ(member.mtime, kRunTime) << c.name << ": " << member.name;
      EXPECT_EQ(member.method, 8) << c.name << ": " << member.name;
      if (member.name == "001.ndx") {
        EXPECT_EQ(member.comment, "conference 1") << c.name;
      }
      if (member.name == "002.NDX") {
        // A new member takes the attributes of MESSAGES.DAT.
        EXPECT_EQ(member.opsys, kOpsysDos) << c.name;
        EXPECT_EQ(member.attributes, 0x21u) << c.name;
      }
    }
    RemoveFile(newPath_);
  }
}

TEST_F(ArchiveWriterTest, LeftoversOfAKilledRewriteAreCleared) {
  EXPECT_EQ(ArchiveNewName("mail/ID.QW0"), "mail/ID.QW0.NEW");
  EXPECT_EQ(ArchiveBackupName("mail/ID.QW0"), "mail/ID.QW0.BAK");
  const std::string outside = dir_ + "/OUTSIDE";
  ASSERT_TRUE(tk::WriteFileBytes(outside, "kept"));
  struct Case {
    const char* name;
    bool removed;
  };
  // The names that stay each miss the pattern in one way: five or seven characters after the dot,
  // a hyphen among the six, no dot, or something before or after the archive's own name.
  const Case cases[] = {
      {"ID.QWK.NEW", true},
      {"ID.QWK.NEW.a1B2c3", true},
      {"ID.QWK.NEW.zzzzzz", true},
      {"ID.QWK.NEW.a1B2c", false},
      {"ID.QWK.NEW.a1B2c3d", false},
      {"ID.QWK.NEW.a1-2c3", false},
      {"ID.QWK.NEWa1B2c3", false},
      {"ID.QWK.NEW2", false},
      {"ID.QWK", false},
      {"XID.QWK.NEW", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tk::WriteFileBytes(dir_ + "/" + c.name, "x")) << c.name;
  }
  // A link goes, never what it points to; a folder stays.
  fs::create_symlink(outside, dir_ + "/ID.QWK.NEW.LinkXY");
  // Its name fits the pattern with six letters, so only its being a folder keeps it.
  ASSERT_TRUE(MakeFolder(dir_ + "/ID.QWK.NEW.Folder", 0700));
  RemoveArchiveLeftovers(newPath_);
  for (const Case& c : cases) {
    EXPECT_EQ(PathExists(dir_ + "/" + c.name), !c.removed) << c.name;
  }
  // The link's target still exists, so a false answer means that the link itself is gone, not that
  // it dangles.
  EXPECT_FALSE(PathExists(dir_ + "/ID.QWK.NEW.LinkXY"));
  EXPECT_EQ(tk::ReadFileOrEmpty(outside), "kept");
  EXPECT_TRUE(IsFolder(dir_ + "/ID.QWK.NEW.Folder"));

  // A rewrite clears them before it writes.
  ASSERT_TRUE(
      tk::BuildArchive(path_, tk::Entries({{"MESSAGES.DAT", MessagesDat(1)}})));
  ASSERT_TRUE(tk::WriteFileBytes(newPath_, "half an archive"));
  ASSERT_TRUE(tk::WriteFileBytes(newPath_ + ".Q9w8E7", "libzip's"));
  Status status = Rewrite(path_, MessagesDat(5));
  ASSERT_TRUE(status.ok()) << DiagnosticLine(status.failure());
  EXPECT_FALSE(PathExists(newPath_ + ".Q9w8E7"));
  ExpectRewritten(path_, newPath_, MessagesDat(5), "over leftovers");
}

// An archive comment that libzip cannot write back (an ANSI
// advertisement) costs the comment, not the run.
TEST_F(ArchiveWriterTest, CommentLibzipCannotWriteIsLeftOutWithAWarning) {
  // The comment is built with a four-byte placeholder and patched afterwards. The escape sequence
  // is four bytes as well, so the comment's recorded length stays right.
  const std::string bytes = tk::ReplaceBytes(
      tk::ArchiveBytes(tk::Entries({{"MESSAGES.DAT", MessagesDat(1)}}),
                       "@@@@Call our BBS!"),
      "@@@@", "\x1B[1m");
  ASSERT_TRUE(tk::WriteFileBytes(path_, bytes));
  // Warnings gather across calls, so earlier ones are dropped first; the check below wants exactly
  // one.
  ForgetWarnings();
  Status status = Rewrite(path_, MessagesDat(3));
  ASSERT_TRUE(status.ok()) << DiagnosticLine(status.failure());
  std::vector<tk::MemberImage> members;
  // Starts as something other than empty, so that the empty result must come from reading the
  // archive.
  std::string comment = "?";
  ASSERT_TRUE(tk::ReadArchive(newPath_, &members, &comment));
  EXPECT_EQ(comment, "");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(members[0].data == MessagesDat(3));
  EXPECT_EQ(WarningsGiven(),
            std::vector<std::string>{
                "the comment of '" + path_ +
                "' is not plain or UTF-8 text and cannot be written back; "
                "the new archive has none"});
  ForgetWarnings();
}

// Whether no entry of dir has a name starting with that of newPath. The prefix covers the result
// and libzip's temporary files alike: both ID.QWK.NEW and ID.QWK.NEW.a1B2c3 would make it false.
bool NothingUnder(const std::string& dir, const std::string& newPath) {
  const std::string base = fs::path(newPath).filename().string();
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(base, 0) == 0) return false;
  }
  return true;
}

TEST_F(ArchiveWriterTest, FailuresLeaveNothingUnderTheNewName) {
  const std::string messages = MessagesDat(1);
  std::vector<tk::ArchiveEntry> locked =
      tk::Entries({{"MESSAGES.DAT", messages}, {"DOOR.ID", "door"}});
  // Only the member to be copied is encrypted. MESSAGES.DAT stays readable, so opening succeeds
  // and the failure comes from the rewrite.
  locked[1].encryption = tk::Encryption::kPkware;
  // A stored member first, its sizes running past the end of the archive.
  std::vector<tk::ArchiveEntry> shortMember =
      tk::Entries({{"DOOR.ID", "door"}, {"MESSAGES.DAT", messages}});
  shortMember[0].packing = tk::Packing::kStored;
  // Both sizes are raised to 1048576, since they have to agree for a stored member, while the data
  // is the four bytes of "door". The copy therefore runs out of archive.
  const std::string shortBytes = tk::WithFirstMemberField(
      tk::WithFirstMemberField(tk::ArchiveBytes(shortMember),
                               tk::HeaderField::kCompressedSize, 1 << 20),
      tk::HeaderField::kSize, 1 << 20);
  struct Case {
    const char* name;
    std::string bytes;
    std::string newPath;  // empty: ID.QWK.NEW
    std::string line;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"an encrypted member to copy", tk::ArchiveBytes(locked), "",
       kArchiveEncryptedLine,
       "cannot copy member 'DOOR.ID' of QWK archive '" + path_ +
           "': it is encrypted, and could not be copied as it is"},
      {"a member to copy that is cut short", shortBytes, "",
       kArchiveReadFailedLine,
       "cannot copy the members of QWK archive '" + path_ +
           "': Premature end of file"},
      {"no folder for the new archive",
       tk::ArchiveBytes(tk::Entries({{"MESSAGES.DAT", messages}})),
       dir_ + "/MISSING/ID.QWK.NEW",
       "System error occured trying to open output work file",
       "cannot create new archive '" + dir_ +
           "/MISSING/ID.QWK.NEW': Failure to create temporary file: No such "
           "file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tk::WriteFileBytes(path_, c.bytes)) << c.name;
    QwkArchive archive;
    Status status = OpenQwkArchive(path_, &archive);
    // Opening has to succeed in these cases; a failure already here would say nothing about
    // WriteArchive.
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    ASSERT_TRUE(tk::WriteFileBytes(work_ + "/M", MessagesDat(7)));
    ArchiveEdit edit;
    edit.replaced.push_back({archive.messages, work_ + "/M"});
    const std::string newPath = c.newPath.empty() ? newPath_ : c.newPath;
    status = WriteArchive(archive, edit, newPath);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.failure().code, ExitCode::kFileError) << c.name;
    EXPECT_EQ(status.failure().line, c.line) << c.name;
    EXPECT_EQ(DiagnosticLine(status.failure()), "twnsweep: " + c.diagnostic)
        << c.name;
    EXPECT_TRUE(NothingUnder(dir_, newPath_)) << c.name;
    // The old archive must come through a failed rewrite byte for byte.
    EXPECT_EQ(tk::ReadFileOrEmpty(path_), c.bytes) << c.name;
  }
}

// Writes the archive anew with the file size held to limit bytes, and
// exits with the failure's code.
void RewriteWithinLimit(const std::string& path, const std::string& workFile,
                        const std::string& newPath, rlim_t limit) {
  // Passing the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
  // write fail with an error that the writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  QwkArchive archive;
  // 98 and 99 mark a failed set-up, so that it cannot be taken for the exit code 5 the test waits
  // for.
  if (!OpenQwkArchive(path, &archive).ok()) std::exit(98);
  ArchiveEdit edit;
  edit.replaced.push_back({archive.messages, workFile});
  struct rlimit size;
  size.rlim_cur = limit;
  // Only the soft limit is lowered. With the hard limit left open, the process may raise the soft
  // one again below.
  size.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::exit(99);
  Status status = WriteArchive(archive, edit, newPath);
  // The limit is lifted before the message is printed, because it holds for any file: were stderr
  // sent to one, the line could be lost.
  size.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &size);
  if (status.ok()) std::exit(0);
  std::fprintf(stderr, "%s\n", status.failure().line.c_str());
  std::exit(static_cast<int>(status.failure().code));
}

// No room for the new archive: "Error, disk full", and nothing under its
// name. A file size limit stands in for the full disk.
TEST_F(ArchiveWriterTest, NoRoomIsDiskFull) {
  std::vector<tk::ArchiveEntry> entries =
      tk::Entries({{"MESSAGES.DAT", MessagesDat(1)}, {"BIG", Noise(300000)}});
  // Stored, so the raw copy needs the full 300000 bytes.
  entries[1].packing = tk::Packing::kStored;
  ASSERT_TRUE(tk::BuildArchive(path_, entries));
  const std::string workFile = work_ + "/MESSAGES.DAT";
  ASSERT_TRUE(tk::WriteFileBytes(workFile, Noise(200000)));
  // Within the new MESSAGES.DAT, within the copy of BIG, at the central
  // directory.
  for (rlim_t limit :
       {rlim_t{0}, rlim_t{100}, rlim_t{300000}, rlim_t{500100}}) {
    // The rewrite runs in a child process, so the limit and the ignored signal do not touch the
    // other tests.
    EXPECT_EXIT(RewriteWithinLimit(path_, workFile, newPath_, limit),
                testing::ExitedWithCode(5), "^Error, disk full\n$")
        << "limit " << limit;
    // Checked in the parent once the child has ended, so a file it left behind would be found
    // here.
    EXPECT_TRUE(NothingUnder(dir_, newPath_)) << "limit " << limit;
  }
}

}  // namespace
}  // namespace twinsweep
