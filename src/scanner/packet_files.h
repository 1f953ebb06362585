// The packet's files on disk: the message file read, and in remove mode
// the new one written. Keep mode reads the packet where it stands. Remove
// mode reads the packet under its own name and writes the new message file
// under a temporary name beside it (the backup name with ".NEW" in place of
// ".BAK"); only when the new file is complete and on disk does the packet
// take its backup name and the new file the packet's. The backup is made
// as a second name (a hard link) of the packet, so the packet's name names
// the old packet until the new one replaces it in one rename. A run that fails
// or is killed before then leaves the packet, and any older backup, as they
// were; the temporary file is the run's own and goes with it unless it took the
// packet's name. The run holds it from its creation until then
// (CreateOwnedFile, platform/files.h), so a second run on the packet finds it
// in use and stops, while one left by a killed run is replaced.
//
// The packet is told by its content, whatever its name (archive/
// packet_kind.h): a ZIP archive is left to scanner/archive_packet.h,
// which unpacks its message file into a work folder and opens that as a
// work file here; other packers' files are refused.
//
// Names: the folder prefix is the packet path without its file name
// (FileNameOf, platform/files.h: up to and including its last '/', on
// Windows also its last '\' or a drive's ':'; empty when it has none); the
// backup name is the prefix, the file name without its last extension, then
// ".BAK". A packet path that is a symbolic link is followed to the file it
// names, and the names are that file's.
#ifndef TWINSWEEP_SCANNER_PACKET_FILES_H_
#define TWINSWEEP_SCANNER_PACKET_FILES_H_

#include <cstdint>
#include <string>

#include "output/failure.h"
#include "platform/buffered_file.h"
#include "platform/files.h"
#include "platform/owned_path.h"

namespace twinsweep {

// The line of a failure to make a backup or to put a new file in place.
inline constexpr char kBackupFailedLine[] =
    "System error occured trying to create backup file";

// The packet could not be read where it stands (an I/O error, not its end):
// "System error occured trying to open QWK file", exit code 4.
Failure PacketReadFailure(const std::string& path, int error);
// The packet's name in its folder with its last extension replaced by
// extension (".BAK", ".NEW").
std::string SiblingName(const std::string& packetPath, const char* extension);

struct PacketFiles {
  PacketFiles() = default;
  PacketFiles(const PacketFiles&) = delete;
  PacketFiles& operator=(const PacketFiles&) = delete;
  // Closes what is open; the temporary file goes unless it took the
  // packet's name.
  ~PacketFiles();

  bool keepMode = false;
  std::string packetPath;
  std::string folderPrefix;
  std::string backupName;
  std::string tempName;
  // Remove mode with the packet missing: an earlier run's backup is the
  // input, and only the new file is renamed at the end.
  bool inputIsBackup = false;
  std::string inputPath;
  FileHandle input;
  uint64_t inputLength = 0;
  BufferedReader reader;
  FileHandle output;  // remove mode: the temporary new message file
  BufferedWriter writer;
  OwnedPath temp;
  bool renamed = false;  // the new file has taken the packet's name
  // The packet is a ZIP archive: nothing here is open or made (the input
  // is open, to be closed), and the run goes on with the archive's
  // members.
  bool archive = false;
  // The message file is a work file unpacked from an archive: the new
  // file is neither synced nor renamed, as it only goes into the new
  // archive (which is synced), and there is no backup.
  bool workFile = false;
};

// Opens the input and, in remove mode, creates the temporary new message
// file. A packet path that names a symbolic link stands for the file at the
// end of its chain of links: every name above (packetPath, the folder
// prefix, the backup and temporary names) is that file's. Remove mode with
// the packet missing reads its backup: an archive's (the packet's name
// with ".BAK" appended) when that is a ZIP archive, else a message file's.
// An input that is a ZIP archive sets files->archive and returns with
// nothing made. Every failure has exit code 4; a packet packed otherwise
// is refused (PackedPacketFailure).
Status OpenPacket(const std::string& typedPath, bool keepMode,
                  PacketFiles* files);

// The same for the message file unpacked from the archive at archivePath
// (files->workFile): no links, no backup, no recognition; the new file is
// path's stem with ".NEW" beside it. Failures name the archive's member.
Status OpenWorkMessageFile(const std::string& path,
                           const std::string& archivePath, bool keepMode,
                           PacketFiles* files);

// End of the scan, remove mode: the new file is written out and the device
// set to work on it, without waiting, so that the run can do other work
// (the companion files) meanwhile. Then SyncNewPacket waits until it is on
// the device (a work file: written out only). A short write is "Error,
// disk full" (exit code 5), another failure exit code 4
// (writer/message_output.h). Keep mode: nothing.
Status FlushNewPacket(PacketFiles* files);
Status SyncNewPacket(PacketFiles* files);

// The commit, after SyncNewPacket. Remove mode: the backup is made and the
// new file takes the packet's name; a failed link or rename has exit code
// 4 and leaves the packet whole under its own name. Where the file system
// has no hard links the packet is renamed to its backup name first. The
// input is closed first, in both modes (a work file: only closed).
Status ClosePacket(PacketFiles* files);

// Puts the file at newName in place of the one at path, the old one kept
// as backupName (replacing an older backup), so that path names a whole
// file at every moment: the backup is made as a second name of the file
// (a hard link under backupName + ".NEW", then renamed over backupName),
// and newName then replaces the file in one rename. Where the file system
// has no hard links the file is renamed to backupName first. A failure
// ("System error occured trying to create backup file", exit code 4; a
// link name another run holds: the busy line) leaves the file at path as
// it was.
Status ReplaceKeepingBackup(const std::string& path,
                            const std::string& backupName,
                            const std::string& newName);

// Syncs the packet's folder, so that the renames made in it are on the
// device before the tracking file counts their messages as seen. A failure
// is a warning: the files are in place.
void SyncPacketFolder(const PacketFiles& files);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_PACKET_FILES_H_
