#include "scanner/packet_files.h"

#include "output/output_channel.h"
#include "scanner/message_record.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr const char* kBackupFailed =
    "System error occured trying to create backup file";

[[noreturn]] void FailFile(const char* line) {
  Fail(ExitCode::kFileError, line);
}

}  // namespace

std::string FolderPrefix(const std::string& packetPath) {
  size_t slash = packetPath.rfind('/');
  return slash == std::string::npos ? std::string()
                                    : packetPath.substr(0, slash + 1);
}

std::string SiblingName(const std::string& packetPath, const char* extension) {
  std::string prefix = FolderPrefix(packetPath);
  std::string name = packetPath.substr(prefix.size());
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return prefix + name + extension;
}

void OpenPacket(const std::string& packetPath, bool keepMode,
                PacketFiles* files) {
  files->keepMode = keepMode;
  files->packetPath = packetPath;
  bool exists = IsRegularFile(packetPath);
  if (!exists) {
    WriteLine("QWK packet to process not found.");
    // Something that is not a regular file (a directory, say) is never
    // read, renamed or replaced.
    if (PathExists(packetPath)) {
      FailFile("System error occured trying to open QWK file");
    }
  }
  files->folderPrefix = FolderPrefix(packetPath);

  std::string inputPath = packetPath;
  if (!keepMode) {
    files->backupName = SiblingName(packetPath, ".BAK");
    files->tempName = SiblingName(packetPath, ".NEW");
    if (files->backupName == packetPath || files->tempName == packetPath) {
      FailFile(kBackupFailed);
    }
    if (!exists) {
      // An earlier run's backup, where there is one, is the input; the new
      // file then takes the packet's name and the backup stays.
      files->inputIsBackup = true;
      inputPath = files->backupName;
    }
  }

  if (!OpenForReading(inputPath, &files->input)) {
    FailFile("System error occured trying to open QWK file");
  }
  int64_t length = FileLength(files->input);
  if (length < static_cast<int64_t>(kMinPacketSize)) {
    FailFile("No messages found to process");
  }
  files->inputLength = static_cast<uint64_t>(length);
  AttachReader(&files->reader, files->input, kFileBufferSize);

  if (!keepMode) {
    // A stale temporary file of a killed run is replaced; creating anew
    // (never truncating through a link) keeps other files out of harm.
    RemoveFile(files->tempName);
    if (!CreateExclusive(files->tempName, FilePermissions(files->input),
                         &files->output)) {
      FailFile("System error occured trying to open output work file");
    }
    files->tempCreated = true;
    AttachWriter(&files->writer, files->output, kFileBufferSize);
    // The new file is synced before it takes the packet's name.
    files->writer.writeBehind = true;
  }
}

void ClosePacket(PacketFiles* files) {
  if (!files->keepMode) {
    if (!FlushWriter(&files->writer) || !SyncFile(files->output)) {
      FailDiskFull();
    }
    if (!CloseFile(&files->output)) FailDiskFull();
    if (!files->inputIsBackup &&
        !RenameFile(files->packetPath, files->backupName)) {
      FailFile(kBackupFailed);
    }
    if (!RenameFile(files->tempName, files->packetPath)) {
      // Put the packet back under its own name before giving up.
      if (!files->inputIsBackup) {
        RenameFile(files->backupName, files->packetPath);
      }
      FailFile(kBackupFailed);
    }
    files->renamed = true;
  }
  CloseFile(&files->input);
}

void AbandonPacket(PacketFiles* files) {
  if (!files->tempCreated || files->renamed) return;
  CloseFile(&files->output);
  RemoveFile(files->tempName);
}

}  // namespace twinsweep
