// Before a scan that rebuilds the index files: CONTROL.DAT must be beside
// the packet, and the old index files there are listed, so that the run
// can put its own in their place when it commits (writer/ndx_writer.h).
#ifndef TWINSWEEP_WRITER_INDEX_PREPARATION_H_
#define TWINSWEEP_WRITER_INDEX_PREPARATION_H_

#include <string>
#include <vector>

#include "output/failure.h"

namespace twinsweep {

// Fails with "CONTROL.DAT file not found. Unable to rebuild *.NDX files."
// (exit code 4) when no control file was found, and with "System error
// occured trying to delete old index files" (exit code 4) when the folder
// cannot be listed. Otherwise *oldIndexes gets the names of the folder's
// old index files (regular files and symbolic links), and the temporary
// index files that a run killed before its commit left (*.NDX.NEW in any
// letter case) are removed; one that a live run holds is "QWK packet is
// being processed by another run".
Status PrepareIndexes(const std::string& folderPrefix, bool controlFound,
                      std::vector<std::string>* oldIndexes);

// True when the folder holds an index file (*.NDX in any letter case) that
// is a regular file or a symbolic link.
bool HasIndexFiles(const std::string& folderPrefix);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_INDEX_PREPARATION_H_
