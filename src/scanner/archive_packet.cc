/*
 * Lets a run work on a packet that is a zip archive: the needed members are unpacked into a work
 * folder, the run edits those files, and a new archive takes the old one's place. The calls go in
 * the order OpenArchivePacket, WriteNewArchive, CommitArchive, with ArchivePacket carrying the
 * paths, the open archive and the work folder between them. In keep mode the opening step unpacks
 * less and uses a temporary folder. The packet's own name is not touched before CommitArchive.
 */
#include "scanner/archive_packet.h"

#include "archive/archive_writer.h"
#include "output/warning.h"
#include "platform/files.h"
#include "qwk/header_record.h"
#include "writer/index_preparation.h"

namespace twinsweep {

namespace {

// A member that the new archive would copy as it is but that is
// encrypted: libzip cannot copy it so, and the run would find out only
// after its scan.
Status RefuseEncryptedCopies(const ArchivePacket& archive,
                             bool rebuildIndexes) {
  const QwkArchive& zip = archive.archive;
  for (size_t i = 0; i < zip.members.size(); ++i) {
    const ArchiveMember& member = zip.members[i];
    // Index members count as replaced only when they are rebuilt, so an encrypted one is refused
    // without -NDX and accepted with it. CONTROL.DAT is not in this list, so an encrypted one is
    // refused.
    const bool replaced = i == zip.messages || i == zip.headers ||
                          i == zip.voting ||
                          (rebuildIndexes && member.role == MemberRole::kIndex);
    if (replaced || !member.encrypted) continue;
    return EncryptedCopyFailure(archive.sourcePath, member);
  }
  return Status();
}

Status Unpack(const ArchivePacket& archive, size_t member) {
  // A packet may lack a member; that is a success with no work file.
  if (member == kNoMember) return Status();
  return ExtractMember(
      archive.archive, member,
      WorkFilePath(archive.work.path(), archive.archive.members[member].role));
}

}  // namespace

Status OpenArchivePacket(PacketFiles* packet, bool rebuildIndexes,
                         ArchivePacket* out) {
  out->active = true;
  out->keepMode = packet->keepMode;
  out->path = packet->packetPath;
  out->folderPrefix = packet->folderPrefix;
  out->sourcePath = packet->inputPath;
  out->sourceIsBackup = packet->inputIsBackup;
  out->newPath = ArchiveNewName(out->path);
  out->backupPath = ArchiveBackupName(out->path);
  // libzip opens the archive itself.
  CloseFile(&packet->input);

  TWINSWEEP_RETURN_IF_FAILED(OpenQwkArchive(out->sourcePath, &out->archive));
  const QwkArchive& zip = out->archive;
  const ArchiveMember& messages = zip.members[zip.messages];
  // Refused by its stated size before it is unpacked.
  if (messages.size > kMaxPacketSize) {
    return ReasonFailure(
        ExitCode::kFileError, "QWK packet is too large (2 GiB at most)",
        "refusing packet MESSAGES.DAT of", out->sourcePath,
        std::to_string(messages.size) + " bytes, 2 GiB or more");
  }
  // Keep mode is exempt from this check. It stands before MakeWorkFolder, so a refusal leaves no
  // folder behind.
  if (!out->keepMode) {
    TWINSWEEP_RETURN_IF_FAILED(RefuseEncryptedCopies(*out, rebuildIndexes));
  }

  TWINSWEEP_RETURN_IF_FAILED(MakeWorkFolder(
      out->path,
      out->keepMode ? WorkPlace::kTemporary : WorkPlace::kBesideArchive,
      &out->work));
  TWINSWEEP_RETURN_IF_FAILED(Unpack(*out, zip.messages));
  // Unpacked in both modes, while the headers and voting members are needed only when the packet
  // is rewritten.
  TWINSWEEP_RETURN_IF_FAILED(Unpack(*out, zip.control));
  if (!out->keepMode) {
    TWINSWEEP_RETURN_IF_FAILED(Unpack(*out, zip.headers));
    TWINSWEEP_RETURN_IF_FAILED(Unpack(*out, zip.voting));
  }
  // From here the packet reads the unpacked message file; the archive's path is passed along as
  // the source.
  return OpenWorkMessageFile(
      WorkFilePath(out->work.path(), MemberRole::kMessages), out->sourcePath,
      out->keepMode, packet);
}

Failure ArchiveWithoutControl(const ArchivePacket& archive) {
  return ReasonFailure(
      ExitCode::kFileError,
      "CONTROL.DAT file not found. Unable to rebuild *.NDX files.",
      "cannot rebuild the index files of", archive.sourcePath,
      "no readable CONTROL.DAT at its root");
}

Status WriteNewArchive(ArchivePacket* archive, const PacketFiles& packet,
                       const PacketCompanions& companions, bool rebuildIndexes,
                       const std::vector<std::string>& indexFiles,
                       int64_t modificationTime) {
  const QwkArchive& zip = archive->archive;
  ArchiveEdit edit;
  edit.modificationTime = modificationTime;
  // The message member is replaced in every new archive, by the packet's temporary file.
  edit.replaced.push_back({zip.messages, packet.tempName});
  for (size_t i = 0; i < companions.count; ++i) {
    const Companion& companion = companions.files[i];
    // A companion is matched to its member by the work path it was unpacked to. Members without a
    // matching companion get no entry here.
    for (size_t member : {zip.headers, zip.voting}) {
      if (member != kNoMember &&
          companion.path ==
              WorkFilePath(archive->work.path(), zip.members[member].role)) {
        edit.replaced.push_back({member, companion.newPath});
      }
    }
  }
  if (rebuildIndexes) {
    EditIndexMembers(zip, archive->work.path(), indexFiles, &edit);
  }
  // With the work folder's lock held, no live run is writing a new
  // archive here: what stands under its name was left by a killed one.
  TWINSWEEP_RETURN_IF_FAILED(
      WriteArchive(zip, edit, archive->newPath, archive->work.Locked()));
  // Owned only once written in full; CommitArchive releases it after the renames, so a failure
  // before that leaves it owned.
  archive->newArchive.Own(archive->newPath);
  // The archive takes its backup name next.
  CloseQwkArchive(&archive->archive);
  return Status();
}

Status CommitArchive(ArchivePacket* archive) {
  // When the run read the backup, that file already has its backup name. The new archive then just
  // takes the packet's name, and the backup stays as it is.
  if (archive->sourceIsBackup) {
    if (!RenameFile(archive->newPath, archive->path)) {
      return SystemFailure(ExitCode::kFileError, kBackupFailedLine,
                           "cannot rename '" + archive->newPath + "' to",
                           archive->path, LastError());
    }
  } else {
    TWINSWEEP_RETURN_IF_FAILED(ReplaceKeepingBackup(
        archive->path, archive->backupPath, archive->newPath));
  }
  // The file no longer stands under newPath, so the ownership must end here.
  archive->newArchive.Release();
  // The new archive is already in place, so a failed sync is a warning and the commit still
  // succeeds. An empty prefix means the current folder and is shown as ".".
  if (!SyncFolder(archive->folderPrefix)) {
    Warn("cannot sync folder '" +
         (archive->folderPrefix.empty() ? std::string(".")
                                        : archive->folderPrefix) +
         "': " + ErrorText(LastError()) +
         "; the new archive may not survive a crash");
  }
  return Status();
}

bool ArchiveHasIndexFiles(const ArchivePacket& archive) {
  // Index files may be members of the archive or lie loose in its folder; either counts.
  return !archive.archive.indexes.empty() ||
         HasIndexFiles(archive.folderPrefix);
}

}  // namespace twinsweep
