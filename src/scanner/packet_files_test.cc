/*
 * Checks how a packet path alone gives its folder prefix and sibling names, creating no files.
 */
#include "scanner/packet_files.h"

#include <gtest/gtest.h>

namespace twinsweep {
namespace {

TEST(PacketFilesTest, Names) {
  // A folder's dot (a.b/MESSAGES) starts no extension, pkt.tar.dat loses only .dat, and PKT.BAK
  // yields its own name.
  struct Case {
    const char* packet;
    const char* prefix;
    const char* backup;
  } cases[] = {
      {"MESSAGES.DAT", "", "MESSAGES.BAK"},
      {"pkt/messages.dat", "pkt/", "pkt/messages.BAK"},
      {"/var/spool/qwk/MESSAGES.DAT", "/var/spool/qwk/",
       "/var/spool/qwk/MESSAGES.BAK"},
      {"a.b/MESSAGES", "a.b/", "a.b/MESSAGES.BAK"},
      {"dir/pkt.tar.dat", "dir/", "dir/pkt.tar.BAK"},
      {"PKT.BAK", "", "PKT.BAK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderPrefix(c.packet), c.prefix) << c.packet;
    EXPECT_EQ(SiblingName(c.packet, ".BAK"), c.backup) << c.packet;
  }
  // The temporary name must keep the folder too, for the final rename.
  EXPECT_EQ(SiblingName("pkt/messages.dat", ".NEW"), "pkt/messages.NEW");
}

}  // namespace
}  // namespace twinsweep
