// A folder this run made for files of its own (the members of an archive,
// unpacked to be worked on). Unless the run releases it, the owner removes
// the folder and the files in it when it goes, so a run that fails at any
// step leaves none of them behind. The folder holds files only; a folder
// inside it is not looked into, and keeps the owned folder standing.
#ifndef TWINSWEEP_PLATFORM_OWNED_FOLDER_H_
#define TWINSWEEP_PLATFORM_OWNED_FOLDER_H_

#include <string>

namespace twinsweep {

class OwnedFolder {
 public:
  OwnedFolder() = default;
  ~OwnedFolder() { Abandon(); }
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;

  // Takes on the folder at path, just made by this run.
  void Own(std::string path);
  // The folder stays, whatever happens next.
  void Release() { owned_ = false; }
  // Removes the folder and its files now if it is still owned.
  void Abandon();

  bool owned() const { return owned_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Removes every entry of the folder that is not a folder itself (files,
// and symbolic links, never what they point to), then the folder. False
// when the folder cannot be read or something stays.
bool RemoveFolderAndFiles(const std::string& path);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_OWNED_FOLDER_H_
