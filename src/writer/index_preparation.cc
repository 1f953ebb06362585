/*
 * Sorts the entries of one folder by name and kind into index files, which go to the caller's
 * list, and leftover temporary index files. PrepareIndexes removes the temporary ones but only
 * lists the index files, so they still stand if the run fails later. HasIndexFiles goes through
 * the same callback and removes nothing.
 */
#include "writer/index_preparation.h"

#include <cstring>

#include "platform/ascii.h"
#include "platform/files.h"
#include "qwk/ndx_entry.h"
#include "writer/ndx_writer.h"

namespace twinsweep {

namespace {

struct Listing {
  // Borrowed from the caller, so it must outlive the listing.
  std::vector<std::string>* oldIndexes;
  std::vector<std::string> stale;
};

// An index file's temporary name: an index file name, then ".NEW", in any
// letter case.
bool IsIndexTempName(const char* name) {
  const size_t length = std::strlen(name);
  const size_t suffix = std::strlen(kIndexTempSuffix);
  // Both lengths are unsigned: without this test a short name would make the subtraction below
  // wrap. For "001.NDX.new", 11 - 4 leaves "001.NDX" to be tested as an index file name.
  if (length <= suffix) return false;
  for (size_t i = 0; i < suffix; ++i) {
    if (AsciiUpper(name[length - suffix + i]) != kIndexTempSuffix[i]) {
      return false;
    }
  }
  return IsIndexFileName(std::string(name, length - suffix).c_str());
}

void Collect(void* context, const char* name, EntryKind kind) {
  auto* listing = static_cast<Listing*>(context);
  if ((kind == EntryKind::kRegular || kind == EntryKind::kSymlink) &&
      IsIndexFileName(name)) {
    listing->oldIndexes->emplace_back(name);
  } else if (kind != EntryKind::kDirectory && IsIndexTempName(name)) {
    // Only noted here; the removal waits until the folder has been read to its end.
    listing->stale.emplace_back(name);
  }
}

}  // namespace

Status PrepareIndexes(const std::string& folderPrefix, bool controlFound,
                      std::vector<std::string>* oldIndexes) {
  // Used in failure texts only; paths are built from folderPrefix itself.
  const std::string folder = folderPrefix.empty() ? "." : folderPrefix;
  // Returns before the list is cleared, so *oldIndexes keeps what it held.
  if (!controlFound) {
    return ReasonFailure(
        ExitCode::kFileError,
        "CONTROL.DAT file not found. Unable to rebuild *.NDX files.",
        "cannot rebuild the index files in", folder,
        "no readable CONTROL.DAT there");
  }
  // An old index file that is not found would keep pointing into the old
  // packet: a folder that cannot be listed stops the run.
  oldIndexes->clear();
  Listing listing{oldIndexes, {}};
  if (!ForEachFolderEntry(folderPrefix, Collect, &listing)) {
    return SystemFailure(ExitCode::kFileError,
                         "System error occured trying to delete old index "
                         "files",
                         "cannot list the old index files in", folder,
                         LastError());
  }
  for (const std::string& name : listing.stale) {
    // Only a held file stops the run; temporary files removed before it in the loop stay removed.
    if (RemoveUnlessHeld(folderPrefix + name) == OwnedResult::kHeld) {
      return ReasonFailure(ExitCode::kFileError, kPacketBusyLine,
                           "cannot remove index file", folderPrefix + name,
                           "another run is writing it");
    }
  }
  return Status();
}

bool HasIndexFiles(const std::string& folderPrefix) {
  std::vector<std::string> names;
  Listing listing{&names, {}};
  ForEachFolderEntry(folderPrefix, Collect, &listing);
  return !names.empty();
}

}  // namespace twinsweep
