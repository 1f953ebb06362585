// Writing a packet archive anew after a run changed some of its files.
//
// The new archive holds the archive's members in their order:
// - A member the run changed (MESSAGES.DAT, the companions, a rebuilt
//   index file) takes its new content from a work file, deflated at level
//   6 (zlib's default, as zip(1) packs), with the run's time as its
//   modification time. It keeps its name, attributes and comment; its extra
//   fields, which spoke of the old content (timestamps among them), go.
// - Every other member is copied as it was: its name, its compressed bytes
//   (copied raw, neither inflated nor checked), its time, attributes,
//   comment and extra fields.
// - A member the run removed (an old index file with no new one) is left
//   out; new members (new index files) follow at the end, with the
//   attributes of the archive's MESSAGES.DAT.
// The archive's comment stays where libzip can write it, as ASCII or
// UTF-8 text; one in code page 437 or with control characters is left
// out, with a warning.
//
// What libzip 1.7.3 writes afresh of a copied member: the version that
// made it and the flags of its headers (a data descriptor is not kept:
// the sizes stand in the local header; a name or comment that is not
// ASCII keeps its bytes, and is flagged UTF-8 where it reads as UTF-8);
// and its time, which it holds as seconds, so that a DOS time naming no
// real day comes back as another (the 0 some packers write for "no time",
// day 0 of month 0 of 1980, as 30 November 1980). Times are local, in
// two-second steps, as ZIP times are.
//
// Names: the new archive is written under the archive's name with ".NEW"
// appended (ID.QWK.NEW); when it is complete, the run moves the archive to
// its name with ".BAK" appended (ID.QWK.BAK) and the new one into its
// place. Appending keeps siblings apart: ID.QWK and ID.QW0 each have their
// own.
//
// libzip writes through a temporary file of its own beside the result, the
// result's name and six letters or digits (ID.QWK.NEW.a1B2c3), renamed to
// the result when complete but not synced; the writer syncs the result and
// its folder after that. A killed run leaves either behind, and
// RemoveArchiveLeftovers clears both.
//
// Memory: libzip copies and deflates through buffers of its own; no
// member is held whole.
#ifndef TWINSWEEP_ARCHIVE_ARCHIVE_WRITER_H_
#define TWINSWEEP_ARCHIVE_ARCHIVE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/qwk_archive.h"
#include "output/failure.h"

namespace twinsweep {

// The archive's path with ".NEW" or ".BAK" appended.
std::string ArchiveNewName(const std::string& archivePath);
std::string ArchiveBackupName(const std::string& archivePath);

// Removes what an unfinished rewrite left under newPath: the file itself
// and libzip's temporary files beside it (newPath, '.', six letters or
// digits). Files and links only, never a link's target; a removal that
// fails stops nothing.
void RemoveArchiveLeftovers(const std::string& newPath);

// What the run changed, by position in QwkArchive::members.
struct ArchiveEdit {
  struct Replacement {
    size_t member = 0;
    std::string workFile;
  };
  struct Addition {
    std::string name;
    std::string workFile;
  };
  std::vector<Replacement> replaced;
  std::vector<size_t> removed;
  std::vector<Addition> added;  // appended in this order
  // The time of the replaced and added members, seconds since 1970.
  int64_t modificationTime = 0;
};

// The index members' part of an edit, for a run that rebuilt the index
// files: newIndexFiles are the names of the files it wrote into folder. An
// old index member whose name one of them has, without regard to case,
// takes its content under its own name and place; the other old index
// members are removed; a new file that no old member names is added.
void EditIndexMembers(const QwkArchive& archive, const std::string& folder,
                      const std::vector<std::string>& newIndexFiles,
                      ArchiveEdit* edit);

// A member that the new archive would copy as it stands is encrypted
// (libzip cannot copy one so): kArchiveEncryptedLine, exit code 4.
Failure EncryptedCopyFailure(const std::string& archivePath,
                             const ArchiveMember& member);

// Writes the new archive at newPath, with the archive's permission bits,
// synced with its folder. With leftoversAreDead (the caller holds the
// archive's work folder, so no live run writes there), leftovers of an
// earlier rewrite are removed first; without it a file standing at newPath
// may be another run's, and the run fails as for a new archive that cannot
// be made. Fails, with nothing of this run's left under newPath:
// - a member to be copied is encrypted (libzip cannot copy one as it
//   was): kArchiveEncryptedLine, exit code 4;
// - a member cannot be copied from the archive: kArchiveReadFailedLine,
//   exit code 4;
// - the new archive cannot be made or renamed into place: "System error
//   occured trying to open output work file", exit code 4;
// - a write falls short: "Error, disk full", exit code 5.
Status WriteArchive(const QwkArchive& archive, const ArchiveEdit& edit,
                    const std::string& newPath, bool leftoversAreDead = true);

}  // namespace twinsweep

#endif  // TWINSWEEP_ARCHIVE_ARCHIVE_WRITER_H_
