#include "writer/index_preparation.h"

#include <vector>

#include "platform/files.h"
#include "qwk/ndx_entry.h"

namespace twinsweep {

namespace {

void Collect(void* context, const char* name, EntryKind kind) {
  if ((kind == EntryKind::kRegular || kind == EntryKind::kSymlink) &&
      IsIndexFileName(name)) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(name);
  }
}

}  // namespace

Status PrepareIndexes(const std::string& folderPrefix, bool controlFound) {
  if (!controlFound) {
    return ReasonFailure(
        ExitCode::kFileError,
        "CONTROL.DAT file not found. Unable to rebuild *.NDX files.",
        "cannot rebuild the index files in",
        folderPrefix.empty() ? "." : folderPrefix,
        "no readable CONTROL.DAT there");
  }
  // Names are gathered first: deleting while the folder is being read may
  // make the listing skip entries.
  std::vector<std::string> names;
  ForEachFolderEntry(folderPrefix, Collect, &names);
  for (const std::string& name : names) RemoveFile(folderPrefix + name);
  return Status();
}

bool HasIndexFiles(const std::string& folderPrefix) {
  std::vector<std::string> names;
  ForEachFolderEntry(folderPrefix, Collect, &names);
  return !names.empty();
}

}  // namespace twinsweep
