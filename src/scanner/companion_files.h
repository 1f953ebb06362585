// HEADERS.DAT and VOTING.DAT, the companion files that today's packets
// carry beside MESSAGES.DAT (their format: qwk/companion_sections.h), kept
// pointing at the right messages when remove mode rewrites the packet.
//
// They belong to MESSAGES.DAT: only a packet of that name (any letter
// case) has them, found beside it in any letter case, as CONTROL.DAT is.
// Keep mode never touches them, nor does a run whose input is an older
// backup because the packet is missing; nor is one that is a symbolic link
// followed (what it names may stand outside the folder). A run that removed
// or moved messages says which it left alone.
//
// Names, from the name found: the new file is its stem with ".NEW"
// (HEADERS.DAT -> HEADERS.NEW, headers.dat -> headers.NEW), the backup its
// stem with ".BAK"; the offset map's work file is the packet's stem with
// ".MAP.NEW" (MESSAGES.MAP.NEW). The new files are the run's own, made and
// held as the packet's temporary file is (platform/files.h,
// CreateOwnedFile), with their old files' permission bits.
//
// Order: the new files are written after the scan marker, HEADERS before
// VOTING, and synced; the packet's renames are the commit point; then each
// companion takes its place as the packet did, its backup made by hard
// link (scanner/packet_files.h, ReplaceKeepingBackup), so that its name
// always names a whole file; then the folder is synced. A run that fails
// before its commit removes its companions' new files before the packet's,
// so that a companion's new file never stands without the packet's but
// after a commit. A run cut off after its commit (killed, or a rename that
// failed) leaves new files that the next remove-mode run on the packet puts
// in place before anything else (the roll-forward); a companion's new file
// beside the packet's new file is of a run that never committed, and goes.
#ifndef TWINSWEEP_SCANNER_COMPANION_FILES_H_
#define TWINSWEEP_SCANNER_COMPANION_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/failure.h"
#include "platform/files.h"
#include "platform/owned_path.h"
#include "scanner/packet_files.h"
#include "writer/offset_map.h"

namespace twinsweep {

// The companion files' names as a producer writes them, in the order they
// are rewritten.
inline constexpr const char* kCompanionNames[] = {"HEADERS.DAT", "VOTING.DAT"};
inline constexpr size_t kCompanionKinds = 2;

// True for a file name that is MESSAGES.DAT in any letter case.
bool IsMessagesFileName(const std::string& name);

// The new file a run cut off left for the companion of the given name
// ("HEADERS.DAT"): a regular file named by its stem in any letter case and
// then ".NEW" exactly (a link is never taken). *path gets folderPrefix and
// the name found; false when there is none.
bool FindLeftCompanion(const std::string& folderPrefix, const char* name,
                       std::string* path);

struct Companion {
  std::string path;        // as found ("pkt/headers.dat")
  std::string newPath;     // "pkt/headers.NEW"
  std::string backupPath;  // "pkt/headers.BAK"
  FileHandle input;
  FileHandle output;
  OwnedPath temp;
};

struct PacketCompanions {
  PacketCompanions() = default;
  PacketCompanions(const PacketCompanions&) = delete;
  PacketCompanions& operator=(const PacketCompanions&) = delete;
  // Removes the new files that did not take their places, then closes.
  ~PacketCompanions();

  Companion files[kCompanionKinds];
  size_t count = 0;  // of files, those found
  // There are companions to rewrite: the output feeds the map.
  bool active = false;
  OffsetMap map;
  // Companions beside the packet that this run leaves alone: what to say
  // of each should it remove or move messages.
  std::vector<std::string> leftAlone;
  // The companions are work files unpacked from an archive: their new
  // files go into the new archive, which is synced itself, and are neither
  // synced nor put in place.
  bool workFiles = false;
};

// The start of the packet step of a remove-mode run, before anything else:
// for a packet named MESSAGES.DAT that stands under its own name, the new
// files a run cut off after its commit left are put in place (a new file
// whose old file is gone takes its stem with ".DAT"), and the companions'
// new files beside the packet's new file, left by a run that never
// committed, are removed, as is a work file of the offset map. Nothing is
// done for another packet name, a packet missing or one that OpenPacket
// refuses. Failures have exit code 4: a file another live run holds (the
// busy line); a new file that cannot be put in place or removed; the
// packet, the companions and their new files are then as they were.
Status RollCompanionsForward(const std::string& typedPacketPath);

// After OpenPacket, remove mode: finds the companions of a MESSAGES.DAT
// read under its own name and opens them for reading, and starts the map
// when there is any. A companion that cannot be opened: "System error
// occured trying to read HEADERS.DAT" (its name as found), exit code 4.
// Notes the companions that are left alone: those of another packet name
// or of an older backup read, and those that are symbolic links.
Status OpenCompanions(const PacketFiles& packet, PacketCompanions* out);

// After the scan marker is written: finishes the map and writes each new
// file through it, setting the device to work on it without waiting; then
// SyncCompanions waits until each is on the device (work files: neither). The
// new files stay held under their temporary names. Failures
// (RewriteCompanion's; the new file that cannot be made: "System error occured
// trying to create HEADERS.NEW", its name as made, exit code 4, or the busy
// line when another live run holds it; "Error, disk full", exit code 5) leave
// the old files as they were.
Status WriteCompanions(PacketCompanions* companions);
Status SyncCompanions(PacketCompanions* companions);

// After the packet's commit: each new file takes its old file's place, the
// old one kept as the backup. A companion that cannot be put in place is a
// warning; its new file stays for the next run's roll-forward.
void CommitCompanions(PacketCompanions* companions);

// After a run that removed or moved messages: the warning for the
// companions it left alone.
void WarnCompanionsLeftAlone(const PacketCompanions& companions);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_COMPANION_FILES_H_
