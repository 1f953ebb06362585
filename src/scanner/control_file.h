// Finding and reading the packet's CONTROL.DAT beside the message file.
#ifndef TWINSWEEP_SCANNER_CONTROL_FILE_H_
#define TWINSWEEP_SCANNER_CONTROL_FILE_H_

#include <string>

#include "qwk/control_dat.h"

namespace twinsweep {

// Finds the regular file named CONTROL.DAT in any letter case (the exact
// name first) in the folder given by folderPrefix ("" for the current
// directory, otherwise ending in '/'), and parses it. Leaves out->found
// false when there is none or it cannot be read.
void ReadControlFile(const std::string& folderPrefix, ControlFile* out);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_CONTROL_FILE_H_
