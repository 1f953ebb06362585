#include "scanner/control_file.h"

#include "platform/files.h"

namespace twinsweep {

namespace {

// Real control files hold a few hundred lines; anything past this is never
// looked at.
constexpr size_t kMaxControlFileBytes = 1024 * 1024;

}  // namespace

void ReadControlFile(const std::string& folderPrefix, ControlFile* out) {
  *out = ControlFile();
  std::string path;
  if (!FindFileIgnoringCase(folderPrefix, "CONTROL.DAT", &path)) return;
  std::string contents;
  if (!ReadWholeFile(path, kMaxControlFileBytes, &contents)) return;
  ParseControlFile(reinterpret_cast<const uint8_t*>(contents.data()),
                   contents.size(), out);
}

}  // namespace twinsweep
