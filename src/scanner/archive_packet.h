// A packet that is a ZIP archive (ID.QWK), processed in place. Its files
// are unpacked into a work folder (archive/work_folder.h): MESSAGES.DAT,
// CONTROL.DAT, and in remove mode HEADERS.DAT and VOTING.DAT. The run then
// works on them as on a folder holding the unpacked members: the message
// file is opened as a work file (scanner/packet_files.h), the companions
// and, with -NDX, the index files are written beside it, none of them
// synced or renamed. Remove mode then writes the new archive
// (archive/archive_writer.h) under the archive's name with ".NEW"
// appended: the new MESSAGES.DAT, the companions' new files and the index
// files in the members' places, every other member copied as it was. The
// commit puts it in the archive's place as a new message file is put in
// place (ReplaceKeepingBackup): the old archive becomes the archive's name
// with ".BAK" appended, and the archive's name names a whole archive at
// every moment. Keep mode reads the archive and writes nothing beside it.
//
// Ownership: the new archive is made by libzip through a temporary file of
// its own, so it cannot carry the run's lock as the new message file does;
// the work folder's lock (held from its making to the end of the run)
// stands for it. Only a run holding that lock removes what a killed run
// left under the new archive's name. What the run made goes when it ends
// unless committed: the new archive first, then the work folder, whose
// lock goes last.
#ifndef TWINSWEEP_SCANNER_ARCHIVE_PACKET_H_
#define TWINSWEEP_SCANNER_ARCHIVE_PACKET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/qwk_archive.h"
#include "archive/work_folder.h"
#include "output/failure.h"
#include "platform/owned_path.h"
#include "scanner/companion_files.h"
#include "scanner/packet_files.h"

namespace twinsweep {

struct ArchivePacket {
  ArchivePacket() = default;
  ArchivePacket(const ArchivePacket&) = delete;
  ArchivePacket& operator=(const ArchivePacket&) = delete;

  bool active = false;  // the packet is an archive
  bool keepMode = false;
  std::string path;  // the archive, as the packet's names are made
  std::string folderPrefix;
  // What is read: the archive, or on the recovery path (the archive
  // missing) its backup, which then stays.
  std::string sourcePath;
  bool sourceIsBackup = false;
  std::string newPath;     // ID.QWK.NEW
  std::string backupPath;  // ID.QWK.BAK
  QwkArchive archive;
  // Declared before newArchive, so that the new archive goes while the
  // work folder's lock is still held.
  WorkFolder work;
  OwnedPath newArchive;
};

// After OpenPacket found the packet to be an archive (packet->archive):
// opens it, makes the work folder, unpacks the packet's files and opens
// the message file in *packet as a work file (OpenWorkMessageFile).
// rebuildIndexes: remove mode with -NDX, whose index members are not
// copied. Failures have exit code 4 (the archive's refusals,
// archive/qwk_archive.h; a member to be copied that is encrypted; the busy
// line when another live run works on the archive) or 5 (no room for the
// work files); the archive and what stands beside it are as they were.
Status OpenArchivePacket(PacketFiles* packet, bool rebuildIndexes,
                         ArchivePacket* out);

// With -NDX, on an archive without CONTROL.DAT: "CONTROL.DAT file not
// found. Unable to rebuild *.NDX files." (exit code 4).
Failure ArchiveWithoutControl(const ArchivePacket& archive);

// Remove mode, after the work files are written out: writes the new
// archive from the message file's new file, the companions' new files and
// indexFiles (the names of the index files in the work folder, with
// -NDX), every changed member with the time given (seconds since 1970).
// Fails as WriteArchive does, with nothing left under the new name.
Status WriteNewArchive(ArchivePacket* archive, const PacketFiles& packet,
                       const PacketCompanions& companions, bool rebuildIndexes,
                       const std::vector<std::string>& indexFiles,
                       int64_t modificationTime);

// The commit: the new archive takes the archive's place, the old one kept
// as the backup (on the recovery path the backup stays as it is); then the
// folder is synced (a failure there is a warning). A failed link or rename
// has exit code 4 and leaves the archive as it was.
Status CommitArchive(ArchivePacket* archive);

// True when index files would be left pointing at messages the run moved:
// index members in the archive, or *.NDX files beside it.
bool ArchiveHasIndexFiles(const ArchivePacket& archive);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_ARCHIVE_PACKET_H_
