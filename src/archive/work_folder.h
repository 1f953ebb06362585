// The folder where a run unpacks an archive's members to work on them.
//
// It stands beside the archive, under the archive's name with ".WORK"
// appended (ID.QWK.WORK), so that the work files are on the archive's own
// file system, where the new archive is written too. It is made in the
// system's temporary folder instead, as "twnsweep-" and six characters,
// when the run must write nothing beside the archive (keep mode) or the
// folder cannot be made there. Either way it is the run's own: an
// OwnedFolder that goes, with the files in it, when the run ends, on
// failure too. A folder under the fixed name beside the archive was left
// by a run that was killed; it is removed, files and all, before the new
// one is made.
//
// Work files are named by what they hold (MESSAGES.DAT, CONTROL.DAT,
// HEADERS.DAT, VOTING.DAT), never after a member's name.
#ifndef TWINSWEEP_ARCHIVE_WORK_FOLDER_H_
#define TWINSWEEP_ARCHIVE_WORK_FOLDER_H_

#include <string>

#include "archive/qwk_archive.h"
#include "output/failure.h"
#include "platform/owned_folder.h"

namespace twinsweep {

enum class WorkPlace { kBesideArchive, kTemporary };

// The archive's path with ".WORK" appended.
std::string WorkFolderName(const std::string& archivePath);

// Makes the work folder (permission 0700) and gives it to *folder. Fails
// when no folder can be made, beside the archive or in the temporary
// folder: "System error occured trying to open output work file" (exit
// code 4), or "Error, disk full" (exit code 5) when there is no room.
Status MakeWorkFolder(const std::string& archivePath, WorkPlace place,
                      OwnedFolder* folder);

// The work file of MESSAGES.DAT, CONTROL.DAT, HEADERS.DAT or VOTING.DAT in
// the folder; "" for the other roles (index files are written afresh under
// names of their own, other members are never unpacked).
std::string WorkFilePath(const std::string& folder, MemberRole role);

}  // namespace twinsweep

#endif  // TWINSWEEP_ARCHIVE_WORK_FOLDER_H_
