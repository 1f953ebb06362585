// A file this run made under a name of its own (a new file beside the one
// it is to replace). Unless the run commits it, by renaming it into place
// or deciding it stays, the owner removes it when it goes, so a run that
// fails at any step leaves none of its unfinished files behind.
#ifndef TWINSWEEP_PLATFORM_OWNED_PATH_H_
#define TWINSWEEP_PLATFORM_OWNED_PATH_H_

#include <string>

namespace twinsweep {

class OwnedPath {
 public:
  OwnedPath() = default;
  ~OwnedPath() { Abandon(); }
  OwnedPath(const OwnedPath&) = delete;
  OwnedPath& operator=(const OwnedPath&) = delete;

  // Takes on the file at path, just made by this run.
  void Own(std::string path);
  // The file is committed: it stays, whatever happens next.
  void Release() { owned_ = false; }
  // Removes the file now if it is still owned.
  void Abandon();

  bool owned() const { return owned_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_OWNED_PATH_H_
