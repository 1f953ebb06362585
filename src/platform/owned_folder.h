// A folder this run made for files of its own (the members of an archive,
// unpacked to be worked on), owned as platform/owned_path.h says: unless
// the run releases it, the owner removes the folder and the files in it
// when it goes. The folder holds files only; a folder inside it is not
// looked into, and keeps the owned folder standing.
#ifndef TWINSWEEP_PLATFORM_OWNED_FOLDER_H_
#define TWINSWEEP_PLATFORM_OWNED_FOLDER_H_

#include <string>

#include "platform/owned_path.h"

namespace twinsweep {

// Removes every entry of the folder that is not a folder itself (files,
// and symbolic links, never what they point to), then the folder. False
// when the folder cannot be read or something stays.
bool RemoveFolderAndFiles(const std::string& path);

using OwnedFolder = Owned<RemoveFolderAndFiles>;

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_OWNED_FOLDER_H_
