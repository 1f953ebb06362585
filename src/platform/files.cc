// The parts of the file layer that are the same on every system, built on
// the system's own (files_posix.cc, files_win32.cc).
#include "platform/files.h"

namespace twinsweep {

std::string FolderPrefix(const std::string& path) {
  return path.substr(0, path.size() - FileNameOf(path).size());
}

bool ReadWholeFile(const std::string& path, size_t maxBytes,
                   std::string* contents) {
  FileHandle file;
  if (!OpenForReading(path, &file)) return false;
  contents->clear();
  char chunk[8192];
  bool ok = true;
  while (contents->size() < maxBytes) {
    size_t want = maxBytes - contents->size();
    if (want > sizeof chunk) want = sizeof chunk;
    int64_t got = ReadFull(file, chunk, want);
    if (got < 0) {
      ok = false;
      break;
    }
    contents->append(chunk, static_cast<size_t>(got));
    if (static_cast<size_t>(got) < want) break;
  }
  CloseFile(&file);
  return ok;
}

}  // namespace twinsweep
