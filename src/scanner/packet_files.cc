#include "scanner/packet_files.h"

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

std::string FolderPrefix(const std::string& packetPath) {
  return packetPath.substr(0,
                           packetPath.size() - FileNameOf(packetPath).size());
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
  if (!keepMode) {
    files->backupName = SiblingName(packetPath, ".BAK");
    files->tempName = SiblingName(packetPath, ".NEW");
    if (SamePathName(files->backupName, packetPath) ||
        SamePathName(files->tempName, packetPath)) {
      return ReasonFailure(ExitCode::kFileError, kBackupFailed,
                           "cannot back up packet", packetPath,
                           "its backup name is its own name");
    }
    if (!exists) {
      // An earlier run's backup, where there is one, is the input; the new
      // file then takes the packet's name and the backup stays.
      files->inputIsBackup = true;
      files->inputPath = files->backupName;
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
  int64_t length = FileLength(files->input);
  // Refused by its size before anything is read or written: beyond the
  // limit a later run would take a wrapped scan marker for the truth.
  if (length > static_cast<int64_t>(kMaxPacketSize)) {
    return ReasonFailure(ExitCode::kFileError,
                         "QWK packet is too large (2 GiB at most)",
                         "refusing packet", files->inputPath,
                         std::to_string(length) + " bytes, 2 GiB or more");
  }
  if (length < static_cast<int64_t>(kMinPacketSize)) {
    return ReasonFailure(ExitCode::kFileError, "No messages found to process",
                         "nothing to scan in", files->inputPath,
                         std::to_string(length < 0 ? 0 : length) +
                             " bytes, less than three records");
  }
  files->inputLength = static_cast<uint64_t>(length);
  AttachReader(&files->reader, files->input, kFileBufferSize);

  if (!keepMode) {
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
      return SystemFailure(
          ExitCode::kFileError,
          "System error occured trying to open output work file",
          "cannot create new message file", files->tempName, LastError());
    }
    files->temp.Own(files->tempName);
    AttachWriter(&files->writer, files->output, kFileBufferSize);
    // The new file is synced before it takes the packet's name.
    files->writer.writeBehind = true;
  }
  return Status();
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
  if (!files->keepMode) {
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
