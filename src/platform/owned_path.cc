/*
 * Owning a new path first removes the file still owned; a repeated Abandon does nothing.
 */
#include "platform/owned_path.h"

#include <utility>

#include "platform/files.h"

namespace twinsweep {

void OwnedPath::Own(std::string path) {
  Abandon();
  path_ = std::move(path);
  owned_ = true;
}

void OwnedPath::Abandon() {
  if (!owned_) return;
  owned_ = false;
  RemoveFile(path_);
}

}  // namespace twinsweep
