#include "scanner/companion_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/packet_builder.h"

namespace twinsweep {
namespace {

TEST(CompanionFilesTest, PacketNames) {
  for (const char* name : {"MESSAGES.DAT", "messages.dat", "Messages.Dat"}) {
    EXPECT_TRUE(IsMessagesFileName(name)) << name;
  }
  for (const char* name : {"MESSAGES.BAK", "MESSAGES.DAT.NEW", "MESSAGES",
                           "PKT.DAT", "", "MESSAGES.DA", "XMESSAGES.DAT"}) {
    EXPECT_FALSE(IsMessagesFileName(name)) << name;
  }
}

// The new file a cut run left is its stem in any letter case and ".NEW"
// exactly, a regular file: another file named alike is someone else's.
TEST(CompanionFilesTest, NewFilesLeftByARun) {
  const struct {
    std::vector<const char*> files;
    const char* link;   // a symbolic link of this name, or null
    const char* found;  // null: none
  } cases[] = {
      {{"HEADERS.NEW"}, nullptr, "HEADERS.NEW"},
      {{"headers.NEW"}, nullptr, "headers.NEW"},
      {{"Headers.NEW"}, nullptr, "Headers.NEW"},
      {{"headers.new", "HEADERS.New"}, nullptr, nullptr},
      {{"HEADERS.DAT", "HEADERS.BAK", "HEADERS.NEW.NEW"}, nullptr, nullptr},
      {{"HEADER.NEW", "XHEADERS.NEW"}, nullptr, nullptr},
      {{"ELSEWHERE"}, "HEADERS.NEW", nullptr},
  };
  for (const auto& c : cases) {
    const std::string dir = testkit::MakeTempDir("companion-files");
    const std::string prefix = dir + "/";
    for (const char* name : c.files) {
      ASSERT_TRUE(testkit::WriteFileBytes(prefix + name, "x"));
    }
    if (c.link != nullptr) {
      ASSERT_EQ(symlink("ELSEWHERE", (prefix + c.link).c_str()), 0);
    }
    std::string path;
    const bool found = FindLeftCompanion(prefix, "HEADERS.DAT", &path);
    const std::string trace = c.files.front();
    EXPECT_EQ(found, c.found != nullptr) << trace;
    if (c.found != nullptr) {
      EXPECT_EQ(path, prefix + c.found) << trace;
    }
    testkit::RemoveTree(dir);
  }
}

}  // namespace
}  // namespace twinsweep
