/*
 * Builds archives, writes them to a temporary folder and checks what OpenQwkArchive lists and what
 * ExtractMember puts on disk. The fixture keeps the archive and the work folder apart, so a
 * listing of the work folder shows any file a failed extraction left behind. Most tests run a
 * table of cases through Open, which writes the bytes and opens the result. The tests move from
 * names and roles through refused archives, intact members and damaged members to names that point
 * outside the folder. The last one compares archives on disk with their unpacked files.
 */
#include "archive/qwk_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"
#include "fixtures/real_data.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

namespace fs = std::filesystem;
namespace tk = twinsweep::testkit;

// A string literal with its NUL bytes, without the terminator.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N includes the terminator, hence N - 1; the explicit length keeps NULs inside the literal.
  return std::string(literal, N - 1);
}

// Bytes that deflate poorly: each a step of a small generator.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  // The fixed start value makes the bytes the same on every run.
  uint32_t state = 12345;
  for (char& c : bytes) {
    // The unsigned arithmetic wraps at 32 bits by definition. The top byte is taken because the
    // low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string MessagesDat() {
  return tk::BuildMessagesDat({tk::TextMessage(1, 0), tk::TextMessage(2, 1)});
}

class QwkArchiveTest : public testing::Test {
 protected:
  // Each test gets a folder of its own, with the archive at ID.QWK and an empty WORK beside it for
  // the unpacked files.
  void SetUp() override {
    dir_ = tk::MakeTempDir("qwk-archive");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/ID.QWK";
    work_ = dir_ + "/WORK";
    ASSERT_TRUE(MakeFolder(work_, 0700));
  }
  void TearDown() override { tk::RemoveTree(dir_); }

  Status Open(const std::string& bytes, QwkArchive* archive) {
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
    // returning Status cannot do.
    EXPECT_TRUE(tk::WriteFileBytes(path_, bytes));
    return OpenQwkArchive(path_, archive);
  }

  // The names in the work folder and beside the archive.
  std::vector<std::string> Listing(const std::string& folder) {
    // Holds the bare names of the folder's direct entries. They are sorted because a directory
    // iterator promises no order, and the tests compare whole lists.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  // Open writes here; a test may point it elsewhere before calling Open.
  std::string path_;
  std::string work_;
};

// Turns an absent position into "-", the mark the tables use, instead of indexing members with
// kNoMember.
std::string NameAt(const QwkArchive& archive, size_t position) {
  return position == kNoMember ? "-" : archive.members[position].name;
}

TEST_F(QwkArchiveTest, PacketFilesAreFoundAtTheRootWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    // Names found for MESSAGES.DAT, CONTROL.DAT, HEADERS.DAT, VOTING.DAT
    // ("-": none), and the index members in order.
    std::string messages, control, headers, voting;
    std::vector<std::string> indexes;
  };
  // The last case also shows what does not clash: "A/X" and "a/x" differ only in case, but case is
  // compared at the root alone. ".NDX" has nothing before its dot and so is no index file.
  const Case cases[] = {
      {"every file",
       {"MESSAGES.DAT", "CONTROL.DAT", "HEADERS.DAT", "VOTING.DAT", "000.NDX",
        "DOOR.ID", "PERSONAL.NDX"},
       "MESSAGES.DAT",
       "CONTROL.DAT",
       "HEADERS.DAT",
       "VOTING.DAT",
       {"000.NDX", "PERSONAL.NDX"}},
      {"any case",
       {"personal.ndx", "Control.Dat", "messages.dat", "001.nDx", "voting.DAT"},
       "messages.dat",
       "Control.Dat",
       "-",
       "voting.DAT",
       {"personal.ndx", "001.nDx"}},
      {"sub-folders and look-alikes are other members",
       {"SUB/MESSAGES.DAT", "SUB/", "SUB\\CONTROL.DAT", "MESSAGES.DAT",
        "A/000.NDX", ".NDX", "CONTROL.DAT.OLD", "XCONTROL.DAT", "A/X", "a/x"},
       "MESSAGES.DAT",
       "-",
       "-",
       "-",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> files;
    // Each member holds its own name as its data; only the listing is checked here, so the
    // contents do not matter.
    for (const std::string& name : c.members) files.emplace_back(name, name);
    QwkArchive archive;
    Status status = Open(tk::ArchiveBytes(tk::Entries(files)), &archive);
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    ASSERT_EQ(archive.members.size(), c.members.size()) << c.name;
    // Members that are none of the packet's files, such as "SUB/", have to be listed too, in the
    // archive's order and spelled as stored.
    for (size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(archive.members[i].name, c.members[i]) << c.name;
    }
    EXPECT_EQ(NameAt(archive, archive.messages), c.messages) << c.name;
    EXPECT_EQ(NameAt(archive, archive.control), c.control) << c.name;
    EXPECT_EQ(NameAt(archive, archive.headers), c.headers) << c.name;
    EXPECT_EQ(NameAt(archive, archive.voting), c.voting) << c.name;
    std::vector<std::string> indexes;
    // The order is the archive's, not the alphabet's: "personal.ndx" comes before "001.nDx" in the
    // second case.
    for (size_t i : archive.indexes) indexes.push_back(NameAt(archive, i));
    EXPECT_EQ(indexes, c.indexes) << c.name;
  }
}

TEST_F(QwkArchiveTest, ArchivesThatCannotServeAreRefused) {
  // Serves twice: less its last byte in the table, and cut at each length in the loop further
  // down.
  const std::string good = tk::ArchiveBytes(tk::Entries(
      {{"MESSAGES.DAT", MessagesDat()}, {"CONTROL.DAT", "control"}}));
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;
    std::string reason;  // the diagnostic after the archive's path
  };
  // Duplicate names are made by patching a finished archive: "MESSAGES.DAX" and "MESSAGES.DAT" are
  // equally long, so no offset in the archive moves. The empty archive opens without error and is
  // refused only because it has no MESSAGES.DAT.
  const Case cases[] = {
      {"no MESSAGES.DAT at the root",
       tk::ArchiveBytes(tk::Entries(
           {{"CONTROL.DAT", "c"}, {"SUB/MESSAGES.DAT", MessagesDat()}})),
       kNoMessagesInArchiveLine, "no member MESSAGES.DAT at its root"},
      {"empty archive", Bytes("PK\5\6") + std::string(18, '\0'),
       kNoMessagesInArchiveLine, "no member MESSAGES.DAT at its root"},
      {"names differing only in case",
       tk::ArchiveBytes(
           tk::Entries({{"MESSAGES.DAT", "a"}, {"messages.dat", "b"}})),
       kArchiveReadFailedLine,
       "members 'MESSAGES.DAT' and 'messages.dat' differ only in case"},
      {"index names differing only in case",
       tk::ArchiveBytes(tk::Entries(
           {{"MESSAGES.DAT", "a"}, {"000.ndx", "b"}, {"000.NDX", "c"}})),
       kArchiveReadFailedLine,
       "members '000.ndx' and '000.NDX' differ only in case"},
      {"one name twice",
       tk::ReplaceBytes(tk::ArchiveBytes(tk::Entries(
                            {{"MESSAGES.DAT", "a"}, {"MESSAGES.DAX", "b"}})),
                        "MESSAGES.DAX", "MESSAGES.DAT"),
       kArchiveReadFailedLine, "two members are named 'MESSAGES.DAT'"},
      {"one sub-folder name twice",
       tk::ReplaceBytes(
           tk::ArchiveBytes(tk::Entries(
               {{"MESSAGES.DAT", "a"}, {"A/X", "b"}, {"A/Y", "c"}})),
           "A/Y", "A/X"),
       kArchiveReadFailedLine, "two members are named 'A/X'"},
      {"a local header and nothing after it",
       Bytes("PK\3\4") + std::string(40, '\0'), kArchiveReadFailedLine,
       "Not a zip archive"},
      {"end record cut off", good.substr(0, good.size() - 1),
       kArchiveReadFailedLine, "Not a zip archive"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, since OpenQwkArchive appends to the members it finds.
    QwkArchive archive;
    Status status = Open(c.bytes, &archive);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.failure().code, ExitCode::kFileError) << c.name;
    EXPECT_EQ(status.failure().line, c.line) << c.name;
    EXPECT_EQ(DiagnosticLine(status.failure()),
              "twnsweep: cannot read QWK archive '" + path_ + "': " + c.reason)
        << c.name;
  }
  // Cut anywhere, the archive fails to open or to give its message file.
  for (size_t length = 4; length < good.size(); ++length) {
    QwkArchive archive;
    Status status = Open(good.substr(0, length), &archive);
    // A cut that still opens has to be caught when the member is read. All cuts share one output
    // path, so a file left by one would make the next fail with the work file's line instead of
    // the expected one.
    if (status.ok()) {
      status = ExtractMember(archive, archive.messages, work_ + "/M");
    }
    ASSERT_FALSE(status.ok()) << "cut at " << length;
    EXPECT_EQ(status.failure().line, kArchiveReadFailedLine)
        << "cut at " << length;
  }
  EXPECT_EQ(Listing(work_), std::vector<std::string>{});
}

TEST_F(QwkArchiveTest, MembersAreUnpackedAsTheyWere) {
  const std::string messages = MessagesDat();
  // More than the unpacking buffer holds, so that it takes many reads.
  const std::string large = Noise(3 * 1024 * 1024 + 77);
  // The empty member checks that a size of 0 unpacks to an empty file and is not taken for data
  // cut short.
  std::vector<tk::ArchiveEntry> stored = tk::Entries(
      {{"MESSAGES.DAT", messages}, {"CONTROL.DAT", "c\r\n"}, {"EMPTY", ""}});
  for (tk::ArchiveEntry& entry : stored) entry.packing = tk::Packing::kStored;
  // DOOR.ID is encrypted and left out of the files to unpack: one locked member must not keep the
  // archive from opening or the others from being read.
  std::vector<tk::ArchiveEntry> lockedDoorId =
      tk::Entries({{"DOOR.ID", "door"}, {"MESSAGES.DAT", messages}});
  lockedDoorId[0].encryption = tk::Encryption::kPkware;
  struct Case {
    const char* name;
    std::string bytes;  // empty: the archive zip(1) writes to a pipe
    std::vector<std::pair<std::string, std::string>> files;
  };
  const Case cases[] = {
      {"deflated",
       tk::ArchiveBytes(tk::Entries({{"MESSAGES.DAT", messages},
                                     {"CONTROL.DAT", "c\r\n"},
                                     {"EMPTY", ""}})),
       {{"MESSAGES.DAT", messages}, {"CONTROL.DAT", "c\r\n"}, {"EMPTY", ""}}},
      {"stored",
       tk::ArchiveBytes(stored),
       {{"MESSAGES.DAT", messages}, {"CONTROL.DAT", "c\r\n"}, {"EMPTY", ""}}},
      {"large",
       tk::ArchiveBytes(tk::Entries({{"MESSAGES.DAT", large}})),
       {{"MESSAGES.DAT", large}}},
      {"an encrypted member that is not read",
       tk::ArchiveBytes(lockedDoorId),
       {{"MESSAGES.DAT", messages}}},
      {"data descriptors",
       "",
       {{"MESSAGES.DAT", messages}, {"CONTROL.DAT", "c\r\n"}}},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    // An archive written to a pipe cannot go back to fill in its local headers, so the sizes and
    // CRC follow each member's data. Opening has to take them from the central directory.
    if (bytes.empty()) {
      if (!tk::BuildStreamedArchive(path_, c.files)) {
        // Without the tool this case is reported as failed and the loop goes on, so the remaining
        // cases still run.
        ADD_FAILURE() << c.name << ": zip(1) is needed for this case";
        continue;
      }
      // The bytes are read back because Open writes them to the same path again, as it does for
      // the other cases.
      ASSERT_TRUE(tk::ReadFileBytes(path_, &bytes)) << c.name;
    }
    QwkArchive archive;
    Status status = Open(bytes, &archive);
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    for (const auto& [name, data] : c.files) {
      // Looked up by name, since a member such as EMPTY has no role and its position is recorded
      // nowhere.
      size_t position = kNoMember;
      for (size_t i = 0; i < archive.members.size(); ++i) {
        if (archive.members[i].name == name) position = i;
      }
      ASSERT_NE(position, kNoMember) << c.name << ": " << name;
      const std::string out = work_ + "/" + std::to_string(position);
      status = ExtractMember(archive, position, out);
      ASSERT_TRUE(status.ok())
          << c.name << ": " << name << ": " << DiagnosticLine(status.failure());
      // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which run to 3
      // MiB in the large case.
      EXPECT_TRUE(tk::ReadFileOrEmpty(out) == data) << c.name << ": " << name;
      // The next case uses the same positions as file names, and ExtractMember refuses a path that
      // is already taken.
      RemoveFile(out);
    }
  }
}

TEST_F(QwkArchiveTest, MembersThatDoNotCheckOutAreNotUnpacked) {
  const std::string messages = MessagesDat();
  const std::vector<tk::ArchiveEntry> deflated =
      tk::Entries({{"MESSAGES.DAT", messages}});
  // The variants are copies of one entry with a single property changed, so a difference in
  // outcome comes from that property.
  std::vector<tk::ArchiveEntry> stored = deflated;
  stored[0].packing = tk::Packing::kStored;
  std::vector<tk::ArchiveEntry> pkware = deflated;
  pkware[0].encryption = tk::Encryption::kPkware;
  std::vector<tk::ArchiveEntry> aes = deflated;
  aes[0].encryption = tk::Encryption::kAes128;
  const std::string deflatedBytes = tk::ArchiveBytes(deflated);
  const std::string storedBytes = tk::ArchiveBytes(stored);
  std::vector<tk::MemberImage> image;
  // The archive is read back for the CRC it states; flipping one bit of that value gives a CRC
  // that is sure to be wrong.
  ASSERT_TRUE(tk::WriteFileBytes(path_, deflatedBytes));
  ASSERT_TRUE(tk::ReadArchive(path_, &image));
  const uint32_t crc = image[0].crc;
  const uint32_t size = static_cast<uint32_t>(messages.size());

  // One byte of the stored message file changed.
  std::string changed = messages;
  // One bit in the second 128-byte record. The length stays as it was, so the CRC is all that can
  // give the change away.
  changed[200] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;
    std::string reason;
  };
  // The two size cases meet the two checks at the end of CopyOut: with one byte more stated the
  // data end early, with one byte less they run over. For the stored member both sizes are raised,
  // so libzip runs out of file before the totals are ever compared.
  const Case cases[] = {
      {"stored data changed", tk::ReplaceBytes(storedBytes, messages, changed),
       kArchiveReadFailedLine, "CRC error"},
      {"CRC changed",
       tk::WithFirstMemberField(deflatedBytes, tk::HeaderField::kCrc,
                                crc ^ 0x10000),
       kArchiveReadFailedLine, "CRC error"},
      {"stated size one byte more",
       tk::WithFirstMemberField(deflatedBytes, tk::HeaderField::kSize,
                                size + 1),
       kArchiveReadFailedLine,
       "its data end after " + std::to_string(size) + " of the " +
           std::to_string(size + 1) + " bytes the archive states"},
      {"stated size one byte less",
       tk::WithFirstMemberField(deflatedBytes, tk::HeaderField::kSize,
                                size - 1),
       kArchiveReadFailedLine,
       "its data run past the " + std::to_string(size - 1) +
           " bytes the archive states"},
      {"stored data running past the archive",
       tk::WithFirstMemberField(
           tk::WithFirstMemberField(storedBytes, tk::HeaderField::kSize,
                                    size + 4096),
           tk::HeaderField::kCompressedSize, size + 4096),
       kArchiveReadFailedLine, "Premature end of file"},
      {"method that cannot be read (implode)",
       tk::WithFirstMemberField(deflatedBytes, tk::HeaderField::kMethod, 6),
       kArchiveReadFailedLine, "Compression method not supported"},
      {"traditional encryption", tk::ArchiveBytes(pkware),
       kArchiveEncryptedLine, "it is encrypted"},
      {"AES encryption", tk::ArchiveBytes(aes), kArchiveEncryptedLine,
       "it is encrypted"},
  };
  for (const Case& c : cases) {
    QwkArchive archive;
    Status status = Open(c.bytes, &archive);
    // Opening has to succeed for each of these: damage inside a member, or its encryption, shows
    // only when that member is unpacked.
    ASSERT_TRUE(status.ok())
        << c.name << ": " << DiagnosticLine(status.failure());
    status = ExtractMember(archive, archive.messages, work_ + "/MESSAGES.DAT");
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.failure().code, ExitCode::kFileError) << c.name;
    EXPECT_EQ(status.failure().line, c.line) << c.name;
    EXPECT_EQ(DiagnosticLine(status.failure()),
              "twnsweep: cannot read member 'MESSAGES.DAT' of QWK archive '" +
                  path_ + "': " + c.reason)
        << c.name;
    // For the cases that fail while reading, this shows that the partly written file was removed;
    // an encrypted member is refused before any file is made.
    EXPECT_EQ(Listing(work_), std::vector<std::string>{}) << c.name;
  }

  // A work file never goes over what stands under its name.
  QwkArchive archive;
  // An undamaged archive, so that the file already standing at the output path is the one thing in
  // the way.
  ASSERT_TRUE(Open(deflatedBytes, &archive).ok());
  ASSERT_TRUE(tk::WriteFileBytes(work_ + "/MESSAGES.DAT", "there"));
  Status status =
      ExtractMember(archive, archive.messages, work_ + "/MESSAGES.DAT");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().line,
            "System error occured trying to open output work file");
  // The old contents prove two things: the file was not written over, and the clean-up after a
  // failure did not remove it.
  EXPECT_EQ(tk::ReadFileOrEmpty(work_ + "/MESSAGES.DAT"), "there");
}

// Member names are only names: unpacking every member of an archive whose
// names point out of any folder puts files only where the caller says.
TEST_F(QwkArchiveTest, NamesThatEscapeNameNoFile) {
  // Only the last name is the packet's message file. The other spellings of MESSAGES.DAT hold a
  // separator and so are not at the root; "C:x" holds none, but matches no role.
  const std::vector<std::string> names = {"../x",
                                          "/abs",
                                          "C:x",
                                          "a/../../b",
                                          "..\\MESSAGES.DAT",
                                          "../MESSAGES.DAT",
                                          "/MESSAGES.DAT",
                                          "C:\\MESSAGES.DAT",
                                          "MESSAGES.DAT"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : names) files.emplace_back(name, name);
  // The archive sits one folder deeper than usual, so that "../x" or "a/../../b", if followed from
  // beside it, would land in the test's own folder, where the listing below would show it.
  const std::string inner = dir_ + "/IN";
  ASSERT_TRUE(MakeFolder(inner, 0700));
  // Has to be set before Open, which writes to this path.
  path_ = inner + "/ID.QWK";
  QwkArchive archive;
  Status status = Open(tk::ArchiveBytes(tk::Entries(files)), &archive);
  ASSERT_TRUE(status.ok()) << DiagnosticLine(status.failure());
  ASSERT_EQ(archive.members.size(), names.size());
  EXPECT_EQ(NameAt(archive, archive.messages), "MESSAGES.DAT");
  for (size_t i = 0; i < archive.members.size(); ++i) {
    EXPECT_EQ(archive.members[i].name, names[i]);
    // The output is named by position, so nothing of the member's name goes into the path.
    ASSERT_TRUE(
        ExtractMember(archive, i, work_ + "/" + std::to_string(i)).ok());
  }
  EXPECT_EQ(Listing(inner), std::vector<std::string>{"ID.QWK"});
  // Nothing has climbed out of IN or WORK.
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"IN", "WORK"}));
  EXPECT_EQ(Listing(work_).size(), names.size());
  // The absolute names would have gone to the root of the file system, outside the folders listed
  // above.
  EXPECT_FALSE(PathExists("/abs"));
  EXPECT_FALSE(PathExists("/MESSAGES.DAT"));
}

// Archives that real boards made: every member is found, and unpacks to
// the bytes an unpacker gave.
TEST_F(QwkArchiveTest, RealArchives) {
  const std::string root = testkit::RealDataDir();
  struct Case {
    const char* folder;
    const char* archive;
    // Whether the packet holds HEADERS.DAT and VOTING.DAT; MESSAGES.DAT and CONTROL.DAT are
    // expected in all of them.
    bool headers, voting;
  };
  const Case cases[] = {
      {"qwknet-ansi-demo", "ANSI_DEMO.QWK", false, false},
      {"qwknet-demo1", "DEMO1.QWK", false, false},
      {"qwknet-multicnf", "MULTICNF.QWK", false, false},
      {"synchronet321-hispamsx", "HISPAMSX.qwk", true, true},
      {"vision3-testbbs", "TESTBBS.QWK", true, false},
      {"vision3-vision3", "VISION3.QWK", false, false},
  };
  for (const Case& c : cases) {
    // Joined without a separator, so the root has to end in one.
    const std::string folder = root + c.folder;
    const std::string path = folder + "/" + c.archive;
    // The skip returns from the whole test, so packets further down the table are not tried once
    // one is not there.
    if (!PathExists(path)) GTEST_SKIP() << "real packet not found: " << path;
    // The listing covers direct entries only, so the comparison of names below expects archives
    // without sub-folders.
    std::vector<std::string> expected = Listing(folder + "/extracted");
    QwkArchive archive;
    Status status = OpenQwkArchive(path, &archive);
    ASSERT_TRUE(status.ok()) << DiagnosticLine(status.failure());
    std::vector<std::string> names;
    size_t ndx = 0;
    for (size_t i = 0; i < archive.members.size(); ++i) {
      const ArchiveMember& member = archive.members[i];
      names.push_back(member.name);
      // Counted from the roles, to be held against the positions gathered in archive.indexes.
      if (member.role == MemberRole::kIndex) ++ndx;
      const std::string out = work_ + "/" + std::to_string(i);
      status = ExtractMember(archive, i, out);
      ASSERT_TRUE(status.ok()) << DiagnosticLine(status.failure());
      EXPECT_TRUE(tk::ReadFileOrEmpty(out) ==
                  tk::ReadFileOrEmpty(folder + "/extracted/" + member.name))
          << path << ": " << member.name;
      // Positions start at 0 again for the next archive, so its output paths must be free.
      RemoveFile(out);
    }
    // Listing returns sorted names, while members stand in the archive's order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected) << path;
    EXPECT_NE(archive.messages, kNoMember) << path;
    EXPECT_NE(archive.control, kNoMember) << path;
    EXPECT_EQ(archive.headers != kNoMember, c.headers) << path;
    EXPECT_EQ(archive.voting != kNoMember, c.voting) << path;
    EXPECT_EQ(archive.indexes.size(),
              static_cast<size_t>(std::count_if(
                  expected.begin(), expected.end(),
                  [](const std::string& n) {
                    // More than four characters, so a file named just ".NDX" is not counted, in
                    // line with the rule for index names. This count is taken from the unpacked
                    // folder and does not depend on the roles.
                    return n.size() > 4 && n.substr(n.size() - 4) == ".NDX";
                  })))
        << path;
    EXPECT_EQ(archive.indexes.size(), ndx) << path;
  }
}

}  // namespace
}  // namespace twinsweep
