// The folder where a run unpacks an archive's members to work on them.
//
// It stands beside the archive, under the archive's name with ".WORK"
// appended (ID.QWK.WORK), so that the work files are on the archive's own
// file system, where the new archive is written too. It is made in the
// system's temporary folder instead, as "twnsweep-" and six characters,
// when the run must write nothing beside the archive (keep mode) or the
// folder cannot be made there. Either way it is the run's own, and goes,
// with the files in it, when the run ends, on failure too.
//
// The folder beside the archive has a fixed name, so two runs on one
// archive would meet in it: a run holds a lock file in it (kWorkLockName,
// made and held as platform/files.h's CreateOwnedFile does) for as long
// as it works there. A run that finds the lock held stops; one that finds
// the folder without a live holder takes it for a killed run's, takes the
// lock, and clears the files the killed run left. At the end the run
// removes its files, the lock last, so that a run that takes the folder
// over in between never has its own lock removed.
//
// Work files are named by what they hold (MESSAGES.DAT, CONTROL.DAT,
// HEADERS.DAT, VOTING.DAT), never after a member's name.
#ifndef TWINSWEEP_ARCHIVE_WORK_FOLDER_H_
#define TWINSWEEP_ARCHIVE_WORK_FOLDER_H_

#include <string>

#include "archive/qwk_archive.h"
#include "output/failure.h"
#include "platform/files.h"
#include "platform/owned_folder.h"

namespace twinsweep {

enum class WorkPlace { kBesideArchive, kTemporary };

// The lock file's name in a work folder beside the archive; no work file
// and no index file is ever named so.
inline constexpr char kWorkLockName[] = "TWNSWEEP.LCK";

struct WorkFolder {
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Removes the folder and its files, the lock file last.
  ~WorkFolder();

  const std::string& path() const { return folder.path(); }
  // True for the folder beside the archive, whose lock this run holds.
  bool Locked() const { return lock.IsOpen(); }

  OwnedFolder folder;
  FileHandle lock;
};

// The archive's path with ".WORK" appended.
std::string WorkFolderName(const std::string& archivePath);

// Makes the work folder (permission 0700) and gives it to *folder. Fails
// when another live run works in the folder beside the archive: "QWK
// packet is being processed by another run" (exit code 4); when no folder
// can be made, beside the archive or in the temporary folder: "System
// error occured trying to open output work file" (exit code 4), or "Error,
// disk full" (exit code 5) when there is no room.
Status MakeWorkFolder(const std::string& archivePath, WorkPlace place,
                      WorkFolder* folder);

// The work file of MESSAGES.DAT, CONTROL.DAT, HEADERS.DAT or VOTING.DAT in
// the folder; "" for the other roles (index files are written afresh under
// names of their own, other members are never unpacked).
std::string WorkFilePath(const std::string& folder, MemberRole role);

}  // namespace twinsweep

#endif  // TWINSWEEP_ARCHIVE_WORK_FOLDER_H_
