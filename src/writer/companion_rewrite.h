// Rewriting a companion file (HEADERS.DAT or VOTING.DAT; the format:
// qwk/companion_sections.h) to point into the new message file, through
// the offset map the scan filled (writer/offset_map.h).
//
// The sections go out in the order they stand:
// - an offset section whose offset the map holds gets the new offset, in
//   small letters without leading zeros, and its line end as it was; the
//   lines of the section are copied byte for byte, but for the first
//   Conference line, whose number becomes the record's conference word
//   (unsigned decimal). A section without one gets none.
// - a named section goes with the offset section before it, and gets the
//   same treatment of its first Conference line.
// - an offset section the map does not hold (a dropped message, [0], an
//   offset inside a body or past the end) is left out, with its lines and
//   its named sections; so is a named section before the first offset
//   section.
// - text before the first section line is copied as it is.
//
// The file is read and written through buffers reserved once: a line of
// any length passes without being held whole. Only section lines and the
// lines that may be a section's first Conference line are looked at one
// by one; the lines between them are found by a search for a '[' (or a
// 'C') at a line's start, and copied or left out in runs.
#ifndef TWINSWEEP_WRITER_COMPANION_REWRITE_H_
#define TWINSWEEP_WRITER_COMPANION_REWRITE_H_

#include <cstddef>
#include <string>

#include "output/failure.h"
#include "platform/files.h"
#include "writer/offset_map.h"

namespace twinsweep {

inline constexpr size_t kCompanionBufferSize = 64 * 1024;
// The smallest buffer that holds any offset section's line whole.
inline constexpr size_t kMinCompanionBufferSize = 16;

struct CompanionFiles {
  FileHandle input;        // read from offset 0 with pread; position unused
  std::string inputPath;   // as found ("pkt/headers.dat")
  FileHandle output;       // written from its position on, nothing else
  std::string outputPath;  // the new file ("pkt/headers.NEW")
};

// Rewrites the whole of files.input to files.output (which is flushed, not
// synced). map must be finished. Failures:
//   the input cannot be read, or the map cannot look an offset up:
//     "System error occured trying to read " + the input's name, exit 4
//   a write that found no room (a short write, ENOSPC, EDQUOT, EFBIG):
//     "Error, disk full", exit 5
//   any other failed write:
//     "System error occured trying to create " + the output's name, exit 4
// each with the action, path and errno behind it. bufferSize is that of
// each of the two buffers (at least kMinCompanionBufferSize).
Status RewriteCompanion(const CompanionFiles& files, OffsetMap* map,
                        size_t bufferSize = kCompanionBufferSize);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_COMPANION_REWRITE_H_
