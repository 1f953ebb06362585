// A file or folder this run made under a name of its own (a new file beside
// the one it is to replace, a folder of unpacked work files). Unless the
// run commits it, by renaming it into place or deciding it stays, the owner
// removes it when it goes, so a run that fails at any step leaves none of
// its unfinished files behind.
#ifndef TWINSWEEP_PLATFORM_OWNED_PATH_H_
#define TWINSWEEP_PLATFORM_OWNED_PATH_H_

#include <string>
#include <utility>

#include "platform/files.h"

namespace twinsweep {

// Remove is how what stands at the path goes: RemoveFile for a file.
template <bool (*Remove)(const std::string&)>
class Owned {
 public:
  Owned() = default;
  ~Owned() { Abandon(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  // Takes on what stands at path, just made by this run.
  void Own(std::string path) {
    Abandon();
    path_ = std::move(path);
    owned_ = true;
  }
  // It is committed: it stays, whatever happens next.
  void Release() { owned_ = false; }
  // Removes it now if it is still owned.
  void Abandon() {
    if (!owned_) return;
    owned_ = false;
    Remove(path_);
  }

  bool owned() const { return owned_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

using OwnedPath = Owned<RemoveFile>;

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_OWNED_PATH_H_
