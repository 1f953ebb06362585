#include "archive/work_folder.h"

#include <cstring>
#include <vector>

namespace twinsweep {

namespace {

constexpr char kCreateFailedLine[] =
    "System error occured trying to open output work file";

struct FolderFiles {
  std::vector<std::string> files;
  bool hasFolder = false;
};

void NoteEntry(void* context, const char* name, EntryKind kind) {
  auto* entries = static_cast<FolderFiles*>(context);
  if (kind == EntryKind::kDirectory) {
    entries->hasFolder = true;
  } else if (std::strcmp(name, kWorkLockName) != 0) {
    entries->files.emplace_back(name);
  }
}

// Removes every file of the folder but the lock; false when something
// stays (a folder in it, a file that cannot be removed).
bool ClearBesideLock(const std::string& path) {
  const std::string prefix = path + "/";
  FolderFiles entries;
  if (!ForEachFolderEntry(prefix, NoteEntry, &entries)) return false;
  bool cleared = !entries.hasFolder;
  for (const std::string& name : entries.files) {
    cleared = RemoveFile(prefix + name) && cleared;
  }
  return cleared;
}

void GiveUpLock(const std::string& path, FileHandle* lock) {
  RemoveFile(path + "/" + kWorkLockName);
  CloseFile(lock);
}

enum class Beside { kTaken, kBusy, kElsewhere };

// The folder under the fixed name, held by its lock: made anew, or a
// killed run's taken over and cleared. kElsewhere when the name is not
// to be had (something else stands there, a folder inside it, a folder
// that cannot be made or written).
Beside TakeBeside(const std::string& name, WorkFolder* folder) {
  const std::string lockPath = name + "/" + kWorkLockName;
  // Twice: a folder that vanishes between the look and the lock was a
  // run's that just ended.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool made = MakeFolder(name, 0700);
    // Only a folder itself is taken for a killed run's: a file or a link
    // under the name is someone else's, and stays.
    if (!made && !IsFolder(name)) return Beside::kElsewhere;
    switch (CreateOwnedFile(lockPath, 0600, &folder->lock)) {
      case OwnedResult::kHeld:
        return Beside::kBusy;
      case OwnedResult::kFailed:
        if (!made && !PathExists(name)) continue;
        if (made) RemoveFolder(name);
        return Beside::kElsewhere;
      case OwnedResult::kDone:
        break;
    }
    if (!made && !ClearBesideLock(name)) {
      GiveUpLock(name, &folder->lock);
      return Beside::kElsewhere;
    }
    folder->folder.Own(name);
    return Beside::kTaken;
  }
  return Beside::kElsewhere;
}

}  // namespace

WorkFolder::~WorkFolder() {
  if (lock.IsOpen() && folder.owned()) {
    const std::string path = folder.path();
    // Only this run's files go while it holds the lock; once the lock is
    // gone, the folder may be another run's, and only an empty one is
    // removed.
    ClearBesideLock(path);
    GiveUpLock(path, &lock);
    RemoveFolder(path);
    folder.Release();
  }
  CloseFile(&lock);
}

std::string WorkFolderName(const std::string& archivePath) {
  return archivePath + ".WORK";
}

Status MakeWorkFolder(const std::string& archivePath, WorkPlace place,
                      WorkFolder* folder) {
  if (place == WorkPlace::kBesideArchive) {
    const std::string name = WorkFolderName(archivePath);
    switch (TakeBeside(name, folder)) {
      case Beside::kTaken:
        return Status();
      case Beside::kBusy:
        return ReasonFailure(ExitCode::kFileError, kPacketBusyLine,
                             "cannot work in", name,
                             "another run is working there");
      case Beside::kElsewhere:
        break;
    }
  }
  std::string name;
  if (!MakeUniqueFolder(TemporaryFolder() + "/twnsweep-", &name)) {
    const int error = LastError();
    const bool noRoom = IsDiskFullError(error);
    return SystemFailure(noRoom ? ExitCode::kDiskFull : ExitCode::kFileError,
                         noRoom ? "Error, disk full" : kCreateFailedLine,
                         "cannot make a work folder in", TemporaryFolder(),
                         error);
  }
  folder->folder.Own(name);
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
