#include "writer/index_preparation.h"

#include <cstring>
#include <vector>

#include "output/output_channel.h"
#include "platform/files.h"

namespace twinsweep {

namespace {

void Collect(void* context, const char* name, EntryKind kind) {
  if ((kind == EntryKind::kRegular || kind == EntryKind::kSymlink) &&
      IsIndexFileName(name)) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(name);
  }
}

}  // namespace

bool IsIndexFileName(const char* name) {
  size_t length = std::strlen(name);
  if (length < 4 || name[0] == '.') return false;
  const char* ext = name + length - 4;
  return ext[0] == '.' && (ext[1] == 'N' || ext[1] == 'n') &&
         (ext[2] == 'D' || ext[2] == 'd') && (ext[3] == 'X' || ext[3] == 'x');
}

void PrepareIndexes(const std::string& folderPrefix,
                    const ControlFile& control) {
  if (!control.found) {
    Fail(ExitCode::kFileError,
         "CONTROL.DAT file not found. Unable to rebuild *.NDX files.");
  }
  // Names are gathered first: deleting while the folder is being read may
  // make the listing skip entries.
  std::vector<std::string> names;
  ForEachFolderEntry(folderPrefix, Collect, &names);
  for (const std::string& name : names) RemoveFile(folderPrefix + name);
}

}  // namespace twinsweep
