#include "platform/owned_folder.h"

#include <vector>

#include "platform/files.h"

namespace twinsweep {

namespace {

void NoteFile(void* context, const char* name, EntryKind kind) {
  if (kind == EntryKind::kDirectory) return;
  static_cast<std::vector<std::string>*>(context)->push_back(name);
}

}  // namespace

bool RemoveFolderAndFiles(const std::string& path) {
  const std::string prefix = path + "/";
  // The names first: removing entries while the folder is read may skip
  // some.
  std::vector<std::string> files;
  if (!ForEachFolderEntry(prefix, NoteFile, &files)) return false;
  for (const std::string& name : files) RemoveFile(prefix + name);
  return RemoveFolder(path);
}

}  // namespace twinsweep
