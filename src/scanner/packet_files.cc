#include "scanner/packet_files.h"

#include "archive/archive_writer.h"
#include "archive/packet_kind.h"
#include "output/output_channel.h"
#include "output/warning.h"
#include "qwk/header_record.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr const char* kOpenFailed =
    "System error occured trying to open QWK file";
constexpr const char* kBackupFailed = kBackupFailedLine;

}  // namespace

Failure PacketReadFailure(const std::string& path, int error) {
  return SystemFailure(ExitCode::kFileError, kOpenFailed, "cannot read packet",
                       path, error);
}

std::string SiblingName(const std::string& packetPath, const char* extension) {
  std::string prefix = FolderPrefix(packetPath);
  std::string name = packetPath.substr(prefix.size());
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return prefix + name + extension;
}

PacketFiles::~PacketFiles() {
  // The temporary file goes while this run still holds it: once closed, it
  // could be another run's by the time it is removed.
  temp.Abandon();
  CloseFile(&output);
  CloseFile(&input);
}

namespace {

// True for a regular file that reads as a ZIP archive.
bool IsZipArchive(const std::string& path) {
  FileHandle file;
  if (!OpenForReading(path, &file)) return false;
  const int64_t length = FileLength(file);
  PacketContent content;
  const bool zip =
      length >= 0 &&
      RecognizeOpenPacket(file, static_cast<uint64_t>(length), &content) &&
      content.kind == PacketKind::kZipArchive;
  CloseFile(&file);
  return zip;
}

// What a message file's failures name: the file, or the member of the
// archive it was unpacked from.
struct Shown {
  std::string member;  // "" or "MESSAGES.DAT of"
  std::string path;
  std::string Action(const char* action) const {
    return member.empty() ? action : action + (" " + member);
  }
};

Shown ShownAs(const PacketFiles& files, const std::string& archivePath) {
  if (archivePath.empty()) return {"", files.inputPath};
  return {"MESSAGES.DAT of", archivePath};
}

// The input is open: its length is checked, and in remove mode the new
// message file is made.
Status StartMessageFile(PacketFiles* files, const Shown& shown) {
  int64_t length = FileLength(files->input);
  // Refused by its size before anything is read or written: beyond the
  // limit a later run would take a wrapped scan marker for the truth.
  if (length > static_cast<int64_t>(kMaxPacketSize)) {
    return ReasonFailure(ExitCode::kFileError,
                         "QWK packet is too large (2 GiB at most)",
                         shown.Action("refusing packet"), shown.path,
                         std::to_string(length) + " bytes, 2 GiB or more");
  }
  if (length < static_cast<int64_t>(kMinPacketSize)) {
    return ReasonFailure(ExitCode::kFileError, "No messages found to process",
                         shown.Action("nothing to scan in"), shown.path,
                         std::to_string(length < 0 ? 0 : length) +
                             " bytes, less than three records");
  }
  files->inputLength = static_cast<uint64_t>(length);
  AttachReader(&files->reader, files->input, kFileBufferSize);
  if (files->keepMode) return Status();

  // The run holds its temporary file from here until it has taken the
  // packet's name: a second run on this packet finds it held and stops,
  // while a stale one, left by a killed run, is replaced. Creating anew
  // (never truncating through a link) keeps other files out of harm.
  const OwnedResult created = CreateOwnedFile(
      files->tempName, FilePermissions(files->input), &files->output);
  if (created == OwnedResult::kHeld) {
    return ReasonFailure(ExitCode::kFileError, kPacketBusyLine,
                         "cannot create new message file", files->tempName,
                         "another run is writing it");
  }
  if (created != OwnedResult::kDone) {
    return SystemFailure(ExitCode::kFileError,
                         "System error occured trying to open output work file",
                         "cannot create new message file", files->tempName,
                         LastError());
  }
  files->temp.Own(files->tempName);
  AttachWriter(&files->writer, files->output, kFileBufferSize);
  // The new file is synced before it takes the packet's name; a work file
  // only goes into the new archive, which is synced itself.
  files->writer.writeBehind = !files->workFile;
  return Status();
}

}  // namespace

Status OpenPacket(const std::string& typedPath, bool keepMode,
                  PacketFiles* files) {
  files->keepMode = keepMode;
  // A packet path that is a symbolic link is processed where the link
  // points: the file there is replaced, the link stays a link to it.
  std::string packetPath;
  if (!FollowLinks(typedPath, &packetPath)) {
    const int error = LastError();
    WriteLine("QWK packet to process not found.");
    return SystemFailure(ExitCode::kFileError, kOpenFailed,
                         "cannot open packet", typedPath, error);
  }
  files->packetPath = packetPath;
  bool exists = IsRegularFile(packetPath);
  if (!exists) {
    WriteLine("QWK packet to process not found.");
    // Something that is not a regular file (a directory, say) is never
    // read, renamed or replaced.
    if (PathExists(packetPath)) {
      return ReasonFailure(ExitCode::kFileError, kOpenFailed,
                           "cannot open packet", packetPath,
                           "not a regular file");
    }
  }
  files->folderPrefix = FolderPrefix(packetPath);

  files->inputPath = packetPath;
  bool ownName = false;
  if (!keepMode) {
    files->backupName = SiblingName(packetPath, ".BAK");
    files->tempName = SiblingName(packetPath, ".NEW");
    ownName = SamePathName(files->backupName, packetPath) ||
              SamePathName(files->tempName, packetPath);
    if (ownName && !exists) {
      return ReasonFailure(ExitCode::kFileError, kBackupFailed,
                           "cannot back up packet", packetPath,
                           "its backup name is its own name");
    }
    if (!exists) {
      // An earlier run's backup, where there is one, is the input; the new
      // file then takes the packet's name and the backup stays. An
      // archive's backup has ".BAK" appended to its whole name.
      files->inputIsBackup = true;
      const std::string archiveBackup = ArchiveBackupName(packetPath);
      files->inputPath =
          IsZipArchive(archiveBackup) ? archiveBackup : files->backupName;
    }
  }

  if (!OpenForReading(files->inputPath, &files->input)) {
    const int error = LastError();
    if (IsNonRegularFile(files->inputPath)) {
      return ReasonFailure(ExitCode::kFileError, kOpenFailed,
                           "cannot open packet", files->inputPath,
                           "not a regular file");
    }
    return SystemFailure(ExitCode::kFileError, kOpenFailed,
                         "cannot open packet", files->inputPath, error);
  }
  // Told by its content, whatever its name: an archive's files are its
  // members, and the run goes on with them (scanner/archive_packet.h).
  const int64_t length = FileLength(files->input);
  PacketContent content;
  if (length < 0 ||
      !RecognizeOpenPacket(files->input, static_cast<uint64_t>(length),
                           &content)) {
    return PacketReadFailure(files->inputPath, LastError());
  }
  switch (content.kind) {
    case PacketKind::kZipArchive:
      files->archive = true;
      return Status();
    case PacketKind::kOtherPacker:
    case PacketKind::kPrefixedArchive:
      return PackedPacketFailure(content, files->inputPath);
    case PacketKind::kMessageFile:
      break;
  }
  if (ownName) {
    return ReasonFailure(ExitCode::kFileError, kBackupFailed,
                         "cannot back up packet", packetPath,
                         "its backup name is its own name");
  }
  return StartMessageFile(files, ShownAs(*files, ""));
}

Status OpenWorkMessageFile(const std::string& path,
                           const std::string& archivePath, bool keepMode,
                           PacketFiles* files) {
  files->keepMode = keepMode;
  // What OpenPacket noted of the archive is no longer the message file's:
  // read from the archive's backup or not, the work file is the archive's
  // own, with its own companions.
  files->archive = false;
  files->inputIsBackup = false;
  files->backupName.clear();
  files->workFile = true;
  files->packetPath = path;
  files->folderPrefix = FolderPrefix(path);
  files->inputPath = path;
  files->tempName = SiblingName(path, ".NEW");
  if (!OpenForReading(path, &files->input)) {
    return SystemFailure(ExitCode::kFileError, kOpenFailed,
                         "cannot open work file", path, LastError());
  }
  return StartMessageFile(files, ShownAs(*files, archivePath));
}

namespace {

Failure RenameFailure(const std::string& from, const std::string& to,
                      int error) {
  return SystemFailure(ExitCode::kFileError, kBackupFailed,
                       "cannot rename '" + from + "' to", to, error);
}

// Where the file system has no hard links: the file takes its backup name,
// then the new file the file's, with a moment between in which the file's
// name names nothing.
Status ReplaceByRenames(const std::string& path, const std::string& backupName,
                        const std::string& newName) {
  if (!RenameFile(path, backupName)) {
    return RenameFailure(path, backupName, LastError());
  }
  if (!RenameFile(newName, path)) {
    const int error = LastError();
    // Put the file back under its own name before giving up.
    RenameFile(backupName, path);
    return RenameFailure(newName, path, error);
  }
  return Status();
}

}  // namespace

Status ReplaceKeepingBackup(const std::string& path,
                            const std::string& backupName,
                            const std::string& newName) {
  const std::string linkName = backupName + ".NEW";
  // Left by a run killed between the link and its rename; the name may
  // also be another packet's temporary file, held by its run.
  if (RemoveUnlessHeld(linkName) == OwnedResult::kHeld) {
    return ReasonFailure(ExitCode::kFileError, kPacketBusyLine,
                         "cannot back up '" + path + "' as", linkName,
                         "another run is writing it");
  }
  switch (LinkFile(path, linkName)) {
    case LinkResult::kUnsupported:
      return ReplaceByRenames(path, backupName, newName);
    case LinkResult::kFailed:
      return SystemFailure(ExitCode::kFileError, kBackupFailed,
                           "cannot back up '" + path + "' as", linkName,
                           LastError());
    case LinkResult::kLinked:
      break;
  }
  if (!RenameFile(linkName, backupName)) {
    const int error = LastError();
    RemoveFile(linkName);
    return SystemFailure(ExitCode::kFileError, kBackupFailed,
                         "cannot back up '" + path + "' as", backupName, error);
  }
  // A rename between two names of one file does nothing and succeeds:
  // after a run killed just before its last rename, the backup is the
  // file already, and the link name stays.
  RemoveFile(linkName);
  // The backup has taken the older one's place; a failure from here leaves
  // the file as it was, the backup a second name of it.
  if (!RenameFile(newName, path)) {
    return RenameFailure(newName, path, LastError());
  }
  return Status();
}

namespace {

Status ReplacePacket(PacketFiles* files) {
  if (files->inputIsBackup) {
    if (!RenameFile(files->tempName, files->packetPath)) {
      return RenameFailure(files->tempName, files->packetPath, LastError());
    }
    return Status();
  }
  return ReplaceKeepingBackup(files->packetPath, files->backupName,
                              files->tempName);
}

}  // namespace

Status FlushNewPacket(PacketFiles* files) {
  if (files->keepMode) return Status();
  if (!FlushWriter(&files->writer)) {
    return MessageFileFailure(files->tempName, files->writer.error);
  }
  if (files->workFile) return Status();
  StartWriteback(files->output, files->writer.writtenBehind,
                 files->writer.length - files->writer.writtenBehind);
  files->writer.writtenBehind = files->writer.length;
  return Status();
}

Status SyncNewPacket(PacketFiles* files) {
  if (files->keepMode) return Status();
  if (!FlushWriter(&files->writer)) {
    return MessageFileFailure(files->tempName, files->writer.error);
  }
  if (files->workFile) return Status();
  // A sync that ran beside the scan may have met an error that the final
  // sync is not told of again.
  const int beside = FinishSyncs(&files->writer);
  if (beside != 0) return MessageFileFailure(files->tempName, beside);
  // Synced, but kept open (and so held) until it has taken its place.
  if (!SyncFile(files->output)) {
    return MessageFileFailure(files->tempName, LastError());
  }
  return Status();
}

Status ClosePacket(PacketFiles* files) {
  // The input is read to its end. Closed before the renames: Windows
  // refuses to give a name to a file while that name's file is open.
  CloseFile(&files->input);
  if (!files->keepMode && !files->workFile) {
    TWINSWEEP_RETURN_IF_FAILED(ReplacePacket(files));
    files->temp.Release();
    files->renamed = true;
    CloseFile(&files->output);
  }
  return Status();
}

void SyncPacketFolder(const PacketFiles& files) {
  if (!SyncFolder(files.folderPrefix)) {
    Warn("cannot sync folder '" +
         (files.folderPrefix.empty() ? std::string(".") : files.folderPrefix) +
         "': " + ErrorText(LastError()) +
         "; the new files may not survive a crash");
  }
}

}  // namespace twinsweep
