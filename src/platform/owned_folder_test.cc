/*
 * Checks, on real files, that an owned folder disappears with its owner or stays once released,
 * and how the folder calls beneath it answer for links, plain files and missing paths. The fixture
 * gives each of its tests a fresh temporary directory and removes the tree afterwards. The TMPDIR
 * test stands apart from the fixture: it changes the process environment and puts it back.
 */
#include "platform/owned_folder.h"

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

class OwnedFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tk::MakeTempDir("owned-folder");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { tk::RemoveTree(dir_); }

  std::string dir_;
};

// The owner takes the folder's files with it, links but not what they
// point to; a released folder stays; a folder inside keeps it standing.
TEST_F(OwnedFolderTest, OwnerRemovesTheFolderAndItsFilesUnlessReleased) {
  const std::string outside = dir_ + "/OUTSIDE.DAT";
  ASSERT_TRUE(tk::WriteFileBytes(outside, "kept"));
  const std::string work = dir_ + "/ID.QWK.WORK";
  {
    OwnedFolder folder;
    ASSERT_TRUE(MakeFolder(work, 0700));
    folder.Own(work);
    ASSERT_TRUE(tk::WriteFileBytes(work + "/MESSAGES.DAT", "x"));
    ASSERT_TRUE(tk::WriteFileBytes(work + "/000.NDX", ""));
    // The link's target lies outside the work folder, so the later read of OUTSIDE.DAT shows that
    // removal unlinks LINK without following it.
    fs::create_symlink(outside, work + "/LINK");
  }
  EXPECT_FALSE(PathExists(work));
  EXPECT_EQ(tk::ReadFileOrEmpty(outside), "kept");

  {
    OwnedFolder folder;
    ASSERT_TRUE(MakeFolder(work, 0700));
    folder.Own(work);
    folder.Release();
  }
  EXPECT_TRUE(IsFolder(work));

  // The folder released above still stands and is reused here. Removal deletes FILE, skips SUB,
  // and returns false because RemoveFolder cannot take a folder that is not empty.
  ASSERT_TRUE(MakeFolder(work + "/SUB", 0700));
  ASSERT_TRUE(tk::WriteFileBytes(work + "/SUB/FILE", "x"));
  ASSERT_TRUE(tk::WriteFileBytes(work + "/FILE", "x"));
  EXPECT_FALSE(RemoveFolderAndFiles(work));
  EXPECT_FALSE(PathExists(work + "/FILE"));
  EXPECT_EQ(tk::ReadFileOrEmpty(work + "/SUB/FILE"), "x");
  EXPECT_FALSE(RemoveFolderAndFiles(dir_ + "/MISSING"));
}

TEST_F(OwnedFolderTest, FolderCalls) {
  const std::string folder = dir_ + "/F";
  EXPECT_TRUE(MakeFolder(folder, 0700));
  EXPECT_FALSE(MakeFolder(folder, 0700));  // something stands there
  EXPECT_TRUE(IsFolder(folder));
  EXPECT_TRUE(SyncFolder(folder));
  EXPECT_FALSE(SyncFolder(dir_ + "/MISSING"));
  // A link to a folder must not count as a folder, although following it would reach one.
  fs::create_directory_symlink(folder, dir_ + "/LINK");
  EXPECT_FALSE(IsFolder(dir_ + "/LINK"));
  ASSERT_TRUE(tk::WriteFileBytes(dir_ + "/FILE", ""));
  EXPECT_FALSE(IsFolder(dir_ + "/FILE"));
  EXPECT_FALSE(MakeFolder(dir_ + "/FILE", 0700));

  std::string first, second;
  ASSERT_TRUE(MakeUniqueFolder(dir_ + "/T-", &first));
  ASSERT_TRUE(MakeUniqueFolder(dir_ + "/T-", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(dir_ + "/T-", 0), 0u) << first;
  // The name is the given prefix plus six characters, which differ between the two calls.
  EXPECT_EQ(first.size(), (dir_ + "/T-").size() + 6) << first;
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
            fs::perms::owner_all);

  FileHandle file;
  ASSERT_EQ(OpenForAppending(dir_ + "/FILE", &file), AppendResult::kOpened);
  EXPECT_TRUE(SetFilePermissions(file, 0640));
  EXPECT_EQ(FilePermissions(file), 0640u);
  CloseFile(&file);
}

TEST(TemporaryFolderTest, TmpdirWhenSet) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string before = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TemporaryFolder(), "/var/tmp/x");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TemporaryFolder(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(TemporaryFolder(), "/tmp");
  // With no earlier value, the unsetenv above has already restored the environment.
  if (saved != nullptr) setenv("TMPDIR", before.c_str(), 1);
}

}  // namespace
}  // namespace twinsweep
