/*
 * Checks how a work folder is made, held, taken over and removed, on real directories with a real
 * lock file. Each fixture test gets a fresh directory holding a small archive and a private
 * temporary folder that TMPDIR points to, so falling back to the temporary folder shows up as an
 * entry there. Where the destructor's cleanup is to be checked, the folder lives in an inner scope
 * and the checks follow it. The last test compares path strings and touches no disk.
 */
#include "archive/work_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/packet_builder.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

namespace fs = std::filesystem;
namespace tk = twinsweep::testkit;

// TMPDIR belongs to the whole process, so it is saved and put back around each test. A test's
// locals are destroyed before TearDown, so a work folder still open at the end of a test cleans up
// before the tree is removed.
class WorkFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tk::MakeTempDir("work-folder");
    ASSERT_FALSE(dir_.empty());
    archive_ = dir_ + "/ID.QWK";
    // MakeWorkFolder uses the archive's path and never opens the file, so two bytes will do.
    ASSERT_TRUE(tk::WriteFileBytes(archive_, "PK"));
    temp_ = dir_ + "/TMP";
    ASSERT_TRUE(MakeFolder(temp_, 0700));
    const char* saved = std::getenv("TMPDIR");
    hadTmpdir_ = saved != nullptr;
    // Copied into a string before setenv runs, which may invalidate the pointer getenv gave.
    if (hadTmpdir_) savedTmpdir_ = saved;
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) {
      setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    } else {
      // A variable that was absent is removed again: an empty TMPDIR is not the same as none.
      unsetenv("TMPDIR");
    }
    tk::RemoveTree(dir_);
  }

  // Counts direct children without descending; a missing folder makes the iterator throw, which
  // fails the test.
  size_t Entries(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::string dir_;
  std::string archive_;
  std::string temp_;
  bool hadTmpdir_ = false;
  std::string savedTmpdir_;
};

TEST_F(WorkFolderTest, BesideTheArchiveUnderAFixedNameAndGoneAtTheEnd) {
  const std::string beside = dir_ + "/ID.QWK.WORK";
  const std::string lock = beside + "/" + kWorkLockName;
  EXPECT_EQ(WorkFolderName(archive_), beside);
  {
    WorkFolder folder;
    ASSERT_TRUE(
        MakeWorkFolder(archive_, WorkPlace::kBesideArchive, &folder).ok());
    EXPECT_EQ(folder.path(), beside);
    EXPECT_TRUE(folder.Locked());
    // The mask drops special bits such as set-group-ID, which a new folder may inherit from its
    // parent.
    EXPECT_EQ(fs::status(beside).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // With a work file in it, the folder can go only if the destructor clears it first.
    ASSERT_TRUE(tk::WriteFileBytes(
        WorkFilePath(folder.path(), MemberRole::kMessages), "m"));
    // The lock file is held: nothing takes it for a killed run's.
    EXPECT_EQ(RemoveUnlessHeld(lock), OwnedResult::kHeld);
  }
  EXPECT_FALSE(PathExists(beside));

  // A killed run's folder, its lock file and work files in it, is taken
  // over and cleared.
  ASSERT_TRUE(MakeFolder(beside, 0755));
  ASSERT_TRUE(tk::WriteFileBytes(beside + "/MESSAGES.DAT", "old"));
  // WorkFilePath never gives this name: clearing goes by what is in the folder, not by the known
  // work files.
  ASSERT_TRUE(tk::WriteFileBytes(beside + "/MESSAGES.NEW", "old"));
  // Written and closed, so the lock file exists but has no holder, as after a killed run.
  ASSERT_TRUE(tk::WriteFileBytes(lock, ""));
  WorkFolder folder;
  ASSERT_TRUE(
      MakeWorkFolder(archive_, WorkPlace::kBesideArchive, &folder).ok());
  EXPECT_EQ(folder.path(), beside);
  EXPECT_TRUE(folder.Locked());
  // The one entry left is the lock file, which clearing skips.
  EXPECT_EQ(Entries(beside), 1u);
  EXPECT_EQ(RemoveUnlessHeld(lock), OwnedResult::kHeld);
  EXPECT_EQ(Entries(temp_), 0u);
}

// While one run works in the folder beside the archive, another is
// refused and leaves the folder, its files and the lock as they are.
TEST_F(WorkFolderTest, SecondRunOnTheArchiveIsRefused) {
  const std::string beside = dir_ + "/ID.QWK.WORK";
  WorkFolder first;
  ASSERT_TRUE(MakeWorkFolder(archive_, WorkPlace::kBesideArchive, &first).ok());
  const std::string work = WorkFilePath(first.path(), MemberRole::kMessages);
  ASSERT_TRUE(tk::WriteFileBytes(work, "first run's"));
  {
    WorkFolder second;
    Status status =
        MakeWorkFolder(archive_, WorkPlace::kBesideArchive, &second);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().code, ExitCode::kFileError);
    EXPECT_EQ(status.failure().line, kPacketBusyLine);
    EXPECT_EQ(DiagnosticLine(status.failure()),
              "twnsweep: cannot work in '" + beside +
                  "': another run is working there");
    // Owning nothing and holding no lock, the second folder's destructor skips its cleanup, so the
    // first run's files outlive it.
    EXPECT_FALSE(second.folder.owned());
    EXPECT_FALSE(second.Locked());
  }
  EXPECT_EQ(tk::ReadFileOrEmpty(work), "first run's");
  EXPECT_EQ(RemoveUnlessHeld(beside + "/" + kWorkLockName), OwnedResult::kHeld);
  EXPECT_EQ(Entries(temp_), 0u);
}

// What is not a killed run's folder stays, and the work goes to the
// temporary folder; so it does in keep mode.
TEST_F(WorkFolderTest, TemporaryFolderWhenNotBesideTheArchive) {
  const std::string beside = dir_ + "/ID.QWK.WORK";
  const std::string elsewhere = dir_ + "/ELSEWHERE";
  ASSERT_TRUE(MakeFolder(elsewhere, 0700));
  ASSERT_TRUE(tk::WriteFileBytes(elsewhere + "/KEEP", "mine"));
  struct Case {
    const char* name;
    WorkPlace place;
    void (*block)(const std::string& beside, const std::string& elsewhere);
  };
  // All four end in the temporary folder, by different ways. Keep mode never tries the fixed name.
  // The file and the link fail the IsFolder test before any lock is made. The folder with SUB in
  // it is locked first, then given up when clearing reports that something stays.
  const Case cases[] = {
      {"keep mode", WorkPlace::kTemporary,
       [](const std::string&, const std::string&) {}},
      {"a file under the name", WorkPlace::kBesideArchive,
       [](const std::string& name, const std::string&) {
         tk::WriteFileBytes(name, "mine");
       }},
      {"a link to a folder under the name", WorkPlace::kBesideArchive,
       [](const std::string& name, const std::string& target) {
         fs::create_directory_symlink(target, name);
       }},
      {"a folder with a folder in it", WorkPlace::kBesideArchive,
       [](const std::string& name, const std::string&) {
         MakeFolder(name, 0700);
         MakeFolder(name + "/SUB", 0700);
       }},
  };
  for (const Case& c : cases) {
    c.block(beside, elsewhere);
    {
      WorkFolder folder;
      Status status = MakeWorkFolder(archive_, c.place, &folder);
      ASSERT_TRUE(status.ok()) << c.name;
      EXPECT_FALSE(folder.Locked()) << c.name;
      EXPECT_EQ(fs::path(folder.path()).parent_path(), fs::path(temp_))
          << c.name;
      // Searching backwards from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(
          fs::path(folder.path()).filename().string().rfind("twnsweep-", 0), 0u)
          << c.name << ": " << folder.path();
      EXPECT_TRUE(IsFolder(folder.path())) << c.name;
    }
    EXPECT_EQ(Entries(temp_), 0u) << c.name;
    EXPECT_EQ(tk::ReadFileOrEmpty(elsewhere + "/KEEP"), "mine") << c.name;
    // Still just KEEP: no lock file was made through the link.
    EXPECT_EQ(Entries(elsewhere), 1u) << c.name;
    // In the SUB case the lock was taken for a moment, so this checks that giving up removed it
    // again.
    EXPECT_FALSE(PathExists(beside + "/" + kWorkLockName)) << c.name;
    std::error_code ignored;
    // Clears the name for the next case; for the link it removes the link itself, not the folder
    // it leads to.
    fs::remove_all(beside, ignored);
    fs::remove(beside, ignored);
  }

  // Nowhere to go.
  setenv("TMPDIR", (dir_ + "/MISSING").c_str(), 1);
  // A missing parent is not a full disk, so the file error code and line are expected, not the
  // disk full ones.
  WorkFolder folder;
  Status status = MakeWorkFolder(archive_, WorkPlace::kTemporary, &folder);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().code, ExitCode::kFileError);
  EXPECT_EQ(status.failure().line,
            "System error occured trying to open output work file");
  EXPECT_EQ(DiagnosticLine(status.failure()),
            "twnsweep: cannot make a work folder in '" + dir_ +
                "/MISSING': No such file or directory");
  EXPECT_FALSE(folder.folder.owned());
}

// The folder need not exist, since the path is only joined; roles without a work file give an
// empty string.
TEST(WorkFilePathTest, NamedByRole) {
  EXPECT_EQ(WorkFilePath("W", MemberRole::kMessages), "W/MESSAGES.DAT");
  EXPECT_EQ(WorkFilePath("W", MemberRole::kControl), "W/CONTROL.DAT");
  EXPECT_EQ(WorkFilePath("W", MemberRole::kHeaders), "W/HEADERS.DAT");
  EXPECT_EQ(WorkFilePath("W", MemberRole::kVoting), "W/VOTING.DAT");
  EXPECT_EQ(WorkFilePath("W", MemberRole::kIndex), "");
  EXPECT_EQ(WorkFilePath("W", MemberRole::kOther), "");
}

}  // namespace
}  // namespace twinsweep
