// Before a scan that rebuilds the index files: CONTROL.DAT must be beside
// the packet, and the old index files there are deleted, so that the files
// the run writes list only its own entries.
#ifndef TWINSWEEP_WRITER_INDEX_PREPARATION_H_
#define TWINSWEEP_WRITER_INDEX_PREPARATION_H_

#include <string>

#include "output/failure.h"

namespace twinsweep {

// Fails with "CONTROL.DAT file not found. Unable to rebuild *.NDX files."
// (exit code 4) when no control file was found; otherwise unlinks every old
// index file of the folder that is a regular file or a symbolic link (a
// link's target is never touched). A failed deletion stops nothing.
Status PrepareIndexes(const std::string& folderPrefix, bool controlFound);

// True when the folder holds an index file (*.NDX in any letter case) that
// is a regular file or a symbolic link.
bool HasIndexFiles(const std::string& folderPrefix);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_INDEX_PREPARATION_H_
