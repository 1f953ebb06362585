#include "archive/work_folder.h"

#include "platform/files.h"

namespace twinsweep {

std::string WorkFolderName(const std::string& archivePath) {
  return archivePath + ".WORK";
}

Status MakeWorkFolder(const std::string& archivePath, WorkPlace place,
                      OwnedFolder* folder) {
  if (place == WorkPlace::kBesideArchive) {
    const std::string name = WorkFolderName(archivePath);
    // Only a folder itself is taken for a killed run's: a file or a link
    // under the name is someone else's, and stays.
    if (IsFolder(name)) RemoveFolderAndFiles(name);
    if (MakeFolder(name, 0700)) {
      folder->Own(name);
      return Status();
    }
  }
  std::string name;
  if (!MakeUniqueFolder(TemporaryFolder() + "/twnsweep-", &name)) {
    const int error = LastError();
    const bool noRoom = IsDiskFullError(error);
    return SystemFailure(
        noRoom ? ExitCode::kDiskFull : ExitCode::kFileError,
        noRoom ? "Error, disk full"
               : "System error occured trying to open output work file",
        "cannot make a work folder in", TemporaryFolder(), error);
  }
  folder->Own(name);
  return Status();
}

std::string WorkFilePath(const std::string& folder, MemberRole role) {
  struct Name {
    MemberRole role;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {MemberRole::kMessages, "MESSAGES.DAT"},
      {MemberRole::kControl, "CONTROL.DAT"},
      {MemberRole::kHeaders, "HEADERS.DAT"},
      {MemberRole::kVoting, "VOTING.DAT"},
  };
  for (const Name& entry : kNames) {
    if (entry.role == role) return folder + "/" + entry.name;
  }
  return std::string();
}

}  // namespace twinsweep
