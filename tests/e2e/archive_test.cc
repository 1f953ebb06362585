// End-to-end runs on packets that come as a ZIP archive (ID.QWK), as
// sysops hold them. Given one, the program used to take it for a message
// file: it read the ZIP's bytes as records and, in remove mode, left a file
// that was no longer an archive. A run on an archive must now do what a run
// does on a folder holding the archive's members, and leave an archive:
// the console and exit code of the folder run (the path shown aside), the
// new MESSAGES.DAT, companions and index files as members, every other
// member exactly as it was (its compressed bytes too), the old archive as
// the backup byte for byte, and nothing else beside it. Keep mode leaves
// the folder as it was. A second run judges nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/archive_builder.h"
#include "fixtures/companion_builder.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::ArchiveEntry;
using testkit::BuildArchive;
using testkit::BuildControlDat;
using testkit::ControlDat;
using testkit::MemberImage;
using testkit::Packing;
using testkit::ReadArchive;
using testkit::TextMessage;

// The test build with its clock frozen, so that two runs write the same
// scan time and the members a run writes have a known time.
ToolResult RunFrozen(const std::string& dir,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& extra = {}) {
  ToolEnv env;
  env.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(kFrozenSeconds),
               "TWNSWEEP_TEST_NO_SLEEP=1"};
  env.extra.insert(env.extra.end(), extra.begin(), extra.end());
  return RunProgram(TestBuildPath(), dir, args, env);
}

// Messages in conferences 0, 1 and 2, four of them repeats, one of them to
// the packet's user.
std::string Packet() {
  std::vector<testkit::Message> messages;
  for (int i = 1; i <= 12; ++i) {
    messages.push_back(TextMessage(i, static_cast<uint16_t>(i % 3)));
    if (i % 3 == 0) messages.push_back(TextMessage(i, 0));
  }
  messages.push_back(TextMessage(20, 1, "TEST USER"));
  return testkit::BuildMessagesDat(messages);
}

std::string Control() {
  ControlDat control;
  control.conferences = {{0, "Main"}, {1, "Net"}, {2, "Local"}, {7, "Dupes"}};
  return BuildControlDat(control);
}

// A companion file with a section for every header record of the packet.
std::string Companion(std::string_view packet, const char* key) {
  std::string text;
  for (uint64_t offset : testkit::HeaderOffsets(packet)) {
    char line[80];
    std::snprintf(line, sizeof line, "[%llx]\n%s: %llu\n",
                  static_cast<unsigned long long>(offset), key,
                  static_cast<unsigned long long>(offset / 128));
    text += line;
  }
  return text;
}

ArchiveEntry Member(std::string name, std::string data) {
  ArchiveEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

std::string OldIndex() { return std::string("\x00\x00\x00\x82\x00", 5); }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return testkit::UpperAscii(a) == testkit::UpperAscii(b);
}

bool AtRoot(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos;
}

bool IsIndexName(const std::string& name) {
  const std::string upper = testkit::UpperAscii(name);
  return AtRoot(name) && upper.size() > 4 && upper[0] != '.' &&
         upper.compare(upper.size() - 4, 4, ".NDX") == 0;
}

// The members a run works on, at the archive's root in any letter case.
bool IsPacketFile(const std::string& name) {
  if (!AtRoot(name)) return false;
  for (const char* packetFile :
       {"MESSAGES.DAT", "CONTROL.DAT", "HEADERS.DAT", "VOTING.DAT"}) {
    if (EqualIgnoringCase(name, packetFile)) return true;
  }
  return IsIndexName(name);
}

const MemberImage* Find(const std::vector<MemberImage>& members,
                        std::string_view name) {
  for (const MemberImage& member : members) {
    if (EqualIgnoringCase(member.name, name)) return &member;
  }
  return nullptr;
}

// The folder a batch file unpacks the archive into: its packet files
// under their names as stored.
TreeSnapshot Unpacked(const std::vector<MemberImage>& members) {
  TreeSnapshot tree;
  for (const MemberImage& member : members) {
    if (IsPacketFile(member.name)) tree[member.name] = member.data;
  }
  return tree;
}

// The console with the settings echo's path line made the given path's.
std::string WithPathShown(std::string console, std::string_view path) {
  const std::string label = "QWK file to be processed  : ";
  const size_t at = console.find(label);
  if (at == std::string::npos) return console;
  const size_t end = console.find("\r\n", at);
  console.replace(at + label.size(), end - at - label.size(),
                  testkit::UpperAscii(path));
  return console;
}

std::string Comparable(const ToolResult& result) {
  return MaskProcessingTime(MaskMemoryLine(result.console));
}

// The names in a tree, the hash files among them; each hash file must
// belong to the tracking file beside it (its hashes are the duplicate
// tests' concern).
std::vector<std::string> NamesIn(const TreeSnapshot& tree) {
  TreeSnapshot withoutHashes = tree;
  EXPECT_TRUE(TakeOutHashFiles(&withoutHashes));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) names.push_back(name);
  return names;
}

// The conference word of an index file's name, PERSONAL.NDX after all:
// the order in which a run appends new index members.
int IndexOrder(const std::string& name) {
  const std::string upper = testkit::UpperAscii(name);
  if (upper == "PERSONAL.NDX") return 0x10000;
  return static_cast<uint16_t>(std::stoi(upper));
}

// libzip reads a member's DOS time as seconds, and a DOS date that names
// no real day (the 0 some packers write for "no time", day 0 of month 0 of
// 1980) as a day before 1980, which it cannot write back as it was.
bool NamesARealDay(int64_t mtime) {
  struct tm dosEpoch = {};
  dosEpoch.tm_year = 80;
  dosEpoch.tm_mday = 1;
  dosEpoch.tm_isdst = -1;
  return mtime >= static_cast<int64_t>(mktime(&dosEpoch));
}

struct Layout {
  const char* name;
  std::vector<ArchiveEntry> entries;
  std::string comment = "";
  bool streamed = false;  // written by zip(1) to a pipe: data descriptors
};

// The new archive holds, in order: each old member not left out, a packet
// file with what the folder run wrote under its name (deflated, with the
// run's time), every other member as it was; then the index files the
// folder run wrote that no old member names.
testing::AssertionResult AsTheFolderRunWroteIt(
    const std::vector<MemberImage>& old, const std::vector<MemberImage>& now,
    const TreeSnapshot& folder, bool rebuilt) {
  size_t at = 0;
  std::vector<std::string> written;
  for (const auto& [name, bytes] : folder) {
    if (rebuilt && IsIndexName(name)) written.push_back(name);
  }
  for (const MemberImage& member : old) {
    if (rebuilt && IsIndexName(member.name)) {
      auto match = std::find_if(written.begin(), written.end(),
                                [&](const std::string& n) {
                                  return EqualIgnoringCase(n, member.name);
                                });
      if (match == written.end()) continue;  // an old index file that went
      written.erase(match);
    }
    if (at == now.size()) {
      return testing::AssertionFailure() << "no member for " << member.name;
    }
    const MemberImage& got = now[at++];
    if (got.name != member.name) {
      return testing::AssertionFailure() << "member " << at << " is "
                                         << got.name << ", not " << member.name;
    }
    const bool changed = IsPacketFile(member.name) &&
                         !EqualIgnoringCase(member.name, "CONTROL.DAT") &&
                         (rebuilt || !IsIndexName(member.name));
    if (changed) {
      std::string expected;
      for (const auto& [name, bytes] : folder) {
        if (EqualIgnoringCase(name, member.name)) expected = bytes;
      }
      if (!got.readable || got.data != expected || got.method != 8 ||
          got.mtime != kFrozenSeconds || got.attributes != member.attributes ||
          got.comment != member.comment) {
        return testing::AssertionFailure()
               << member.name << " is not what the folder run wrote, deflated "
               << "at the run's time"
               << SameBytes(expected, got.data).message();
      }
      continue;
    }
    if (got.compressed != member.compressed || got.method != member.method ||
        got.crc != member.crc ||
        (NamesARealDay(member.mtime) && got.mtime != member.mtime) ||
        got.attributes != member.attributes || got.comment != member.comment ||
        got.extra != member.extra) {
      return testing::AssertionFailure() << member.name << " was not copied";
    }
  }
  std::sort(written.begin(), written.end(),
            [](const std::string& a, const std::string& b) {
              return IndexOrder(a) < IndexOrder(b);
            });
  for (const std::string& name : written) {
    if (at == now.size() || now[at].name != name ||
        now[at].data != folder.at(name) || now[at].mtime != kFrozenSeconds) {
      return testing::AssertionFailure()
             << "new index file " << name << " is not member " << at + 1;
    }
    ++at;
  }
  if (at != now.size()) {
    return testing::AssertionFailure() << "member " << now[at].name << " more";
  }
  return testing::AssertionSuccess();
}

void ExpectUnzipPasses(const std::string& dir, const std::string& name) {
  if (!testkit::HaveProgram("unzip")) return;
  const ToolResult test = RunProgram("/usr/bin/unzip", dir, {"-tq", name});
  EXPECT_EQ(test.exitCode, 0) << test.console << test.errors;
}

TEST(ArchiveTest, RunsAsOnTheFolderOfItsMembers) {
  const std::string packet = Packet();
  const std::string headers = Companion(packet, "X-Head");
  const std::string voting = Companion(packet, "X-Vote");
  ArchiveEntry door = Member("DOOR.ID", "DOOR = Test\r\n");
  door.comment = "the door";
  door.opsys = 3;  // Unix
  door.attributes = 0100640u << 16;
  door.extra = {{0x5455, std::string("\x01\x00\x00\x00\x00", 5)}};
  const auto stored = [](std::vector<ArchiveEntry> entries) {
    for (ArchiveEntry& entry : entries) entry.packing = Packing::kStored;
    return entries;
  };
  const std::vector<ArchiveEntry> everything = {
      Member("MESSAGES.DAT", packet),
      Member("CONTROL.DAT", Control()),
      Member("HEADERS.DAT", headers),
      Member("VOTING.DAT", voting),
      door,
      Member("000.NDX", OldIndex()),
      Member("005.NDX", OldIndex()),
      Member("PERSONAL.NDX", OldIndex())};
  const Layout layouts[] = {
      {"deflated, every packet file", everything, "an archive comment"},
      {"stored", stored(everything)},
      {"data descriptors",
       {Member("MESSAGES.DAT", packet), Member("CONTROL.DAT", Control()),
        Member("HEADERS.DAT", headers), Member("DOOR.ID", "DOOR = Test\r\n")},
       "",
       true},
      {"sub-folders hold no packet files",
       {Member("OLD/MESSAGES.DAT",
               testkit::BuildMessagesDat({TextMessage(1, 0)})),
        Member("FILES/", ""), Member("FILES/001.NDX", OldIndex()),
        Member("sub\\HEADERS.DAT", "[80]\n"), Member("CONTROL.DAT", Control()),
        Member("MESSAGES.DAT", packet), Member("NEWS.TXT", "news")}},
      {"names in mixed case",
       {Member("Control.Dat", Control()), Member("messages.dat", packet),
        Member("headers.DAT", headers), Member("001.ndx", OldIndex()),
        Member("Personal.Ndx", OldIndex())}},
  };
  for (const Layout& layout : layouts) {
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-NDX"}, {"-DC:7"}}) {
      SCOPED_TRACE(std::string(layout.name) + (options.empty() ? "" : " ") +
                   (options.empty() ? "" : options[0]));
      TempDir dir;
      const std::string path = dir.File(kArchive);
      if (layout.streamed) {
        if (!testkit::HaveProgram("zip")) continue;
        std::vector<std::pair<std::string, std::string>> files;
        for (const ArchiveEntry& e : layout.entries) {
          files.emplace_back(e.name, e.data);
        }
        ASSERT_TRUE(testkit::BuildStreamedArchive(path, files));
      } else {
        ASSERT_TRUE(BuildArchive(path, layout.entries, layout.comment));
      }
      const std::string original = testkit::ReadFileOrEmpty(path);
      std::vector<MemberImage> old;
      ASSERT_TRUE(ReadArchive(path, &old));

      // The batch file's way: the members unpacked into a folder.
      TempDir unpacked;
      MakeTree(unpacked.path(), Unpacked(old));
      std::string messagesName;
      for (const MemberImage& m : old) {
        if (AtRoot(m.name) && EqualIgnoringCase(m.name, "MESSAGES.DAT")) {
          messagesName = m.name;
        }
      }
      std::vector<std::string> folderArgs = {messagesName};
      folderArgs.insert(folderArgs.end(), options.begin(), options.end());
      const ToolResult folderRun = RunFrozen(unpacked.path(), folderArgs);
      ASSERT_TRUE(folderRun.exitCode == 0 || folderRun.exitCode == 1)
          << folderRun.errors;
      const TreeSnapshot folder = SnapshotTree(unpacked.path());

      std::vector<std::string> args = {kArchive};
      args.insert(args.end(), options.begin(), options.end());
      const ToolResult result = RunFrozen(dir.path(), args);
      EXPECT_EQ(result.exitCode, folderRun.exitCode);
      EXPECT_EQ(result.errors, folderRun.errors);
      EXPECT_TRUE(SameBytes(WithPathShown(Comparable(folderRun), kArchive),
                            Comparable(result)))
          << Printable(result.console);

      const TreeSnapshot after = SnapshotTree(dir.path());
      EXPECT_EQ(NamesIn(after),
                (std::vector<std::string>{"ID.QWK", "ID.QWK.BAK",
                                          "MSGSDUPE.CRC", "MSGSDUPE.CRX"}));
      EXPECT_TRUE(SameBytes(original, after.at("ID.QWK.BAK")));
      EXPECT_TRUE(
          SameBytes(folder.at("MSGSDUPE.CRC"), after.at("MSGSDUPE.CRC")));
      EXPECT_TRUE(
          SameBytes(folder.at("MSGSDUPE.CRX"), after.at("MSGSDUPE.CRX")));
      ExpectUnzipPasses(dir.path(), kArchive);
      std::vector<MemberImage> now;
      std::string comment;
      ASSERT_TRUE(ReadArchive(path, &now, &comment));
      EXPECT_EQ(comment, layout.comment);
      const bool rebuilt = !options.empty() && options[0] == "-NDX";
      EXPECT_TRUE(AsTheFolderRunWroteIt(old, now, folder, rebuilt));

      // Scanned, the archive is judged no further: its MESSAGES.DAT comes
      // out the same (the clock stands still), the first archive the
      // backup.
      const ToolResult again = RunFrozen(dir.path(), args);
      ExpectRan(again);
      EXPECT_EQ(again.exitCode, 0);
      EXPECT_NE(again.console.find(Line("Total messages checked    : 0")),
                std::string::npos);
      std::vector<MemberImage> twice;
      ASSERT_TRUE(ReadArchive(path, &twice));
      ASSERT_NE(Find(twice, "MESSAGES.DAT"), nullptr);
      EXPECT_EQ(Find(twice, "MESSAGES.DAT")->data,
                Find(now, "MESSAGES.DAT")->data);
      EXPECT_TRUE(SameBytes(after.at("ID.QWK"),
                            testkit::ReadFileOrEmpty(dir.File("ID.QWK.BAK"))));
    }
  }
}

// The members of an ordinary packet archive: a packet with repeats, its
// control file, an index file and a door file.
std::vector<ArchiveEntry> PlainArchive(const std::string& packet) {
  return {Member("MESSAGES.DAT", packet), Member("CONTROL.DAT", Control()),
          Member("000.NDX", OldIndex()), Member("DOOR.ID", "DOOR = Test\r\n")};
}

// Keep mode only reads the archive: the folder stays byte for byte as it
// was (but for the tracking file the load creates), the work files go from
// the temporary folder, -NDX is ignored with a warning and touches no index
// file, beside the archive or in it; the console is a keep-mode run's on
// the unpacked folder.
TEST(ArchiveTest, KeepModeLeavesTheFolderAsItWas) {
  const std::string packet = Packet();
  for (const bool ndx : {false, true}) {
    SCOPED_TRACE(ndx ? "-NDX" : "no -NDX");
    TempDir dir;
    ASSERT_TRUE(BuildArchive(dir.File(kArchive), PlainArchive(packet)));
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File("001.NDX"), OldIndex()));
    ASSERT_EQ(mkdir(dir.File("tmp").c_str(), 0700), 0);
    const TreeSnapshot before = SnapshotTree(dir.path());
    std::vector<std::string> args = {kArchive, "-NoK"};
    if (ndx) args.push_back("-NDX");
    // The temporary folder in the tree, so that what the run leaves there
    // shows. Wine keeps its own server's files in TMPDIR, and Windows takes
    // its temporary folder from elsewhere: there the tree holds no work
    // files either way.
    std::vector<std::string> env;
    if (!TestingWindows()) env.push_back("TMPDIR=" + dir.File("tmp"));
    const ToolResult result = RunFrozen(dir.path(), args, env);
    ExpectRan(result,
              ndx ? std::vector<std::string>{"keep mode only reads the QWK "
                                             "archive, so -NDX is ignored"}
                  : std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 1);
    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_EQ(after.erase("MSGSDUPE.CRC"), 1u);
    EXPECT_TRUE(SameTree(before, after));

    TempDir unpacked;
    MakeTree(unpacked.path(), {{"MESSAGES.DAT", packet},
                               {"CONTROL.DAT", Control()},
                               {"000.NDX", OldIndex()}});
    std::vector<std::string> folderArgs = {"MESSAGES.DAT", "-NoK"};
    if (ndx) folderArgs.push_back("-NDX");
    const ToolResult folderRun = RunFrozen(unpacked.path(), folderArgs);
    EXPECT_TRUE(SameBytes(WithPathShown(Comparable(folderRun), kArchive),
                          Comparable(result)));
  }
}

// A run killed in the middle leaves its work folder and the new archive's
// files (libzip's temporary one among them); the next remove-mode run
// removes them, and only them.
TEST(ArchiveTest, WhatAKilledRunLeftIsRemoved) {
  TempDir dir;
  ASSERT_TRUE(BuildArchive(dir.File(kArchive), PlainArchive(Packet())));
  const TreeSnapshot left = {
      {"ID.QWK.WORK", kDirectoryMark},
      {"ID.QWK.WORK/MESSAGES.DAT", "a killed run's"},
      {"ID.QWK.WORK/MESSAGES.NEW", "a killed run's"},
      {"ID.QWK.WORK/TWNSWEEP.LCK", ""},
      {"ID.QWK.NEW", "a killed run's"},
      {"ID.QWK.NEW.a1B2c3", "a killed run's"},
  };
  const TreeSnapshot others = {
      {"ID.QWK.NEWS", "someone's"},
      {"ID.QWK.NEW.a1B2c3d", "someone's"},
      {"ID.QW0.NEW", "another packet's"},
  };
  MakeTree(dir.path(), left);
  MakeTree(dir.path(), others);
  const ToolResult result = RunFrozen(dir.path(), {kArchive, "-NDX"});
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 1);
  TreeSnapshot after = SnapshotTree(dir.path());
  for (const auto& [name, bytes] : others) {
    EXPECT_EQ(after[name], bytes) << name;
    after.erase(name);
  }
  EXPECT_EQ(NamesIn(after),
            (std::vector<std::string>{"ID.QWK", "ID.QWK.BAK", "MSGSDUPE.CRC",
                                      "MSGSDUPE.CRX"}));
  ExpectUnzipPasses(dir.path(), kArchive);
}

// The new archive and the backup take the archive's whole name with
// ".NEW" and ".BAK" appended, whatever the name: siblings processed in
// turn keep a backup each, and an archive is one by its content.
TEST(ArchiveTest, EachArchiveHasABackupOfItsOwn) {
  TempDir dir;
  const std::vector<std::string> names = {"ID.QWK", "ID.QW0", "MESSAGES.DAT",
                                          "packet"};
  std::map<std::string, std::string> originals;
  int n = 0;
  for (const std::string& name : names) {
    // Each its own messages, so that each run drops its own repeats.
    std::vector<testkit::Message> messages = {TextMessage(100 + n, 0),
                                              TextMessage(100 + n, 0)};
    ++n;
    ASSERT_TRUE(BuildArchive(
        dir.File(name), PlainArchive(testkit::BuildMessagesDat(messages))));
    originals[name] = testkit::ReadFileOrEmpty(dir.File(name));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ToolResult result = RunFrozen(dir.path(), {name});
    ExpectRan(result, {"index files left as they were now point at the wrong "
                       "messages; use -NDX"});
    EXPECT_EQ(result.exitCode, 1);
    ExpectUnzipPasses(dir.path(), name);
  }
  // Each archive and its backup, and the tracking file the runs share
  // with its hash file.
  TreeSnapshot after = SnapshotTree(dir.path());
  EXPECT_EQ(after.count("MSGSDUPE.CRC"), 1u);
  EXPECT_EQ(after.count("MSGSDUPE.CRX"), 1u);
  EXPECT_TRUE(TakeOutHashFiles(&after));
  EXPECT_EQ(after.size(), 2 * names.size() + 1);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SameBytes(originals[name], after.at(name + ".BAK")));
    std::vector<MemberImage> now;
    ASSERT_TRUE(ReadArchive(dir.File(name), &now));
    ASSERT_NE(Find(now, "MESSAGES.DAT"), nullptr);
    EXPECT_EQ(Find(now, "MESSAGES.DAT")->data.size(), 3 * testkit::kRecordSize);
  }
}

// The recovery path: with the archive missing, a remove-mode run reads its
// backup (the archive's name with ".BAK" appended, or the message file's
// backup name) when that is an archive, writes the new archive under the
// archive's name and leaves the backup as it was.
TEST(ArchiveTest, MissingArchiveIsRecoveredFromItsBackup) {
  const std::string packet = Packet();
  std::vector<ArchiveEntry> entries = PlainArchive(packet);
  entries.push_back(Member("HEADERS.DAT", Companion(packet, "X-Head")));
  // What a run on the folder of the backup's members writes.
  TempDir unpacked;
  ASSERT_TRUE(BuildArchive(unpacked.File("A.ZIP"), entries));
  std::vector<MemberImage> old;
  ASSERT_TRUE(ReadArchive(unpacked.File("A.ZIP"), &old));
  ASSERT_EQ(unlink(unpacked.File("A.ZIP").c_str()), 0);
  MakeTree(unpacked.path(), Unpacked(old));
  ASSERT_EQ(RunFrozen(unpacked.path(), {"MESSAGES.DAT", "-NDX"}).exitCode, 1);
  const TreeSnapshot folder = SnapshotTree(unpacked.path());
  for (const char* backup : {"ID.QWK.BAK", "ID.BAK"}) {
    SCOPED_TRACE(backup);
    TempDir dir;
    ASSERT_TRUE(BuildArchive(dir.File(backup), entries));
    const std::string original = testkit::ReadFileOrEmpty(dir.File(backup));
    const ToolResult result = RunFrozen(dir.path(), {kArchive, "-NDX"});
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find(Line("QWK packet to process not found.")),
              std::string::npos);
    const TreeSnapshot after = SnapshotTree(dir.path());
    std::vector<std::string> expected = {kArchive, backup, "MSGSDUPE.CRC",
                                         "MSGSDUPE.CRX"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(after), expected);
    EXPECT_TRUE(SameBytes(original, after.at(backup)));
    ExpectUnzipPasses(dir.path(), kArchive);
    // The backup's members are the archive's own: its companions are
    // rewritten with its MESSAGES.DAT.
    std::vector<MemberImage> now;
    ASSERT_TRUE(ReadArchive(dir.File(kArchive), &now));
    EXPECT_TRUE(AsTheFolderRunWroteIt(old, now, folder, true));
  }
}

// Member names that would reach out of the work folder, or name another
// folder, are never used as paths: nothing is written outside the packet's
// folder, and the members are copied as they were.
TEST(ArchiveTest, MemberNamesNeverBecomePaths) {
  TempDir root;
  const std::string dir = root.File("run");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::vector<ArchiveEntry> entries = {
      Member("../MESSAGES.DAT", "above"),
      Member("..\\CONTROL.DAT", "above"),
      Member("/tmp/twinsweep-escape/HEADERS.DAT", "absolute"),
      Member("C:\\VOTING.DAT", "a drive"),
      Member("C:001.NDX", "a drive's index"),
      Member("sub/../../ESCAPED.DAT", "above"),
      Member("MESSAGES.DAT", Packet()),
      Member("ID.QWK.WORK/MESSAGES.DAT", "inside the work folder's name"),
  };
  ASSERT_TRUE(BuildArchive(dir + "/" + kArchive, entries));
  std::vector<MemberImage> old;
  ASSERT_TRUE(ReadArchive(dir + "/" + kArchive, &old));
  const ToolResult result = RunFrozen(dir, {kArchive});
  ExpectRan(result, {"index files left as they were now point at the wrong "
                     "messages; use -NDX"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(NamesIn(SnapshotTree(root.path())),
            (std::vector<std::string>{"run", "run/ID.QWK", "run/ID.QWK.BAK",
                                      "run/MSGSDUPE.CRC", "run/MSGSDUPE.CRX"}));
  EXPECT_FALSE(std::filesystem::exists("/tmp/twinsweep-escape"));
  std::vector<MemberImage> now;
  ASSERT_TRUE(ReadArchive(dir + "/" + kArchive, &now));
  ASSERT_EQ(now.size(), old.size());
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i].name == "MESSAGES.DAT") continue;
    EXPECT_EQ(now[i].name, old[i].name);
    EXPECT_EQ(now[i].compressed, old[i].compressed) << old[i].name;
  }
}

// Relative -CF and -Log paths are the caller's, not the archive's folder's
// nor the work folder's; the log names the archive.
TEST(ArchiveTest, RelativePathsStayTheCallers) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0755), 0);
  ASSERT_TRUE(BuildArchive(dir.File("in/ID.QWK"), PlainArchive(Packet())));
  const ToolResult run =
      RunFrozen(dir.path(), {"in/ID.QWK", "-CF:T.CRC", "-Log:A.LOG", "-NDX"});
  ExpectRan(run);
  EXPECT_EQ(run.exitCode, 1);
  // The hash file goes beside the tracking file, in the caller's folder.
  EXPECT_EQ(NamesIn(SnapshotTree(dir.path())),
            (std::vector<std::string>{"A.LOG", "T.CRC", "T.CRX", "in",
                                      "in/ID.QWK", "in/ID.QWK.BAK"}));
  EXPECT_NE(testkit::ReadFileOrEmpty(dir.File("A.LOG"))
                .find("  QWK file IN/ID.QWK processed\r\n"),
            std::string::npos);
}

// The real packets that came as archives: the run writes what a run on
// their unpacked members writes, copies every other member as it was, and
// leaves an archive that unzip reads.
TEST(ArchiveTest, RealArchives) {
  const std::string root = TWINSWEEP_REALDATA_DIR;
  std::vector<std::string> archives;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    const std::string upper = testkit::UpperAscii(name);
    if (entry.is_regular_file() && upper.size() > 4 &&
        upper.compare(upper.size() - 4, 4, ".QWK") == 0) {
      archives.push_back(entry.path().string());
    }
  }
  if (archives.empty()) GTEST_SKIP() << "no real archives under " << root;
  std::sort(archives.begin(), archives.end());
  for (const std::string& source : archives) {
    for (const bool ndx : {false, true}) {
      SCOPED_TRACE(source + (ndx ? " -NDX" : ""));
      std::vector<MemberImage> old;
      ASSERT_TRUE(ReadArchive(source, &old));
      TempDir dir;
      const std::string name = std::filesystem::path(source).filename();
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(name),
                                          testkit::ReadFileOrEmpty(source)));
      TempDir unpacked;
      MakeTree(unpacked.path(), Unpacked(old));
      std::vector<std::string> folderArgs = {"MESSAGES.DAT"};
      std::vector<std::string> args = {name};
      if (ndx) {
        folderArgs.push_back("-NDX");
        args.push_back("-NDX");
      }
      const ToolResult folderRun = RunFrozen(unpacked.path(), folderArgs);
      const ToolResult result = RunFrozen(dir.path(), args);
      EXPECT_EQ(result.exitCode, folderRun.exitCode);
      EXPECT_EQ(result.errors, folderRun.errors);
      EXPECT_TRUE(SameBytes(WithPathShown(Comparable(folderRun), name),
                            Comparable(result)));
      ExpectUnzipPasses(dir.path(), name);
      std::vector<MemberImage> now;
      ASSERT_TRUE(ReadArchive(dir.File(name), &now));
      EXPECT_TRUE(
          AsTheFolderRunWroteIt(old, now, SnapshotTree(unpacked.path()), ndx));
      EXPECT_TRUE(SameBytes(testkit::ReadFileOrEmpty(source),
                            testkit::ReadFileOrEmpty(dir.File(name + ".BAK"))));
    }
  }
}

// The bundled sample as it travels, SAMPLE.QWK, which the README runs: it
// holds the sample's two files, and a run on it does what a run on them
// does.
TEST(ArchiveTest, BundledSampleArchive) {
  const std::string sampleDir = std::string(TWINSWEEP_SOURCE_DIR) + "/sample";
  const TreeSnapshot sample = SnapshotTree(sampleDir);
  std::vector<MemberImage> members;
  ASSERT_TRUE(ReadArchive(sampleDir + "/SAMPLE.QWK", &members));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "MESSAGES.DAT");
  EXPECT_EQ(members[0].data, sample.at("MESSAGES.DAT"));
  EXPECT_EQ(members[1].name, "CONTROL.DAT");
  EXPECT_EQ(members[1].data, sample.at("CONTROL.DAT"));

  TempDir dir;
  MakeTree(dir.path(), {{"SAMPLE.QWK", sample.at("SAMPLE.QWK")}});
  TempDir unpacked;
  MakeTree(unpacked.path(), Unpacked(members));
  const ToolResult folderRun =
      RunFrozen(unpacked.path(), {"MESSAGES.DAT", "-NDX"});
  const ToolResult result = RunFrozen(dir.path(), {"SAMPLE.QWK", "-NDX"});
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(folderRun.exitCode, 1);
  EXPECT_TRUE(SameBytes(WithPathShown(Comparable(folderRun), "SAMPLE.QWK"),
                        Comparable(result)));
  std::vector<MemberImage> now;
  ASSERT_TRUE(ReadArchive(dir.File("SAMPLE.QWK"), &now));
  EXPECT_TRUE(
      AsTheFolderRunWroteIt(members, now, SnapshotTree(unpacked.path()), true));
}

}  // namespace
}  // namespace twinsweep::e2e
