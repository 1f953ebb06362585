// Writing the index files (the entry format: qwk/ndx_entry.h). Every
// message written gets an entry in its conference's index file and, when
// addressed to the packet's user, one more in PERSONAL.NDX.
//
// Each index file is written under its name with ".NEW" appended
// (001.NDX.NEW), a file the run makes anew and holds as it does the
// packet's temporary file (platform/files.h, CreateOwnedFile). A bounded
// set of them stays open, each gathering its entries in memory; all of them
// are written out when a file leaves the set and when the scan ends. Every
// file's bytes are those of one append per entry.
//
// The old index files stand as they were until the run commits the new
// ones: once the new packet has taken its name (keep mode: at the end of
// its scan), each new file is renamed over its name, and then the old
// index files that got no new one are removed. A writer that goes without
// committing removes the files it wrote, so a run that fails or is stopped
// before its commit leaves the old index files and none of its own.
#ifndef TWINSWEEP_WRITER_NDX_WRITER_H_
#define TWINSWEEP_WRITER_NDX_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/failure.h"
#include "platform/files.h"
#include "qwk/message_record.h"
#include "qwk/ndx_entry.h"

namespace twinsweep {

// What a new index file's name has after the index file's own.
inline constexpr char kIndexTempSuffix[] = ".NEW";

// An index file's key: its signed 16-bit conference number, or one of these.
inline constexpr int32_t kPersonalKey = 0x10000;
inline constexpr int32_t kFreeSlot =
    -0x20000;  // no file (no conference has it)

struct NdxSlot {
  int32_t key = kFreeSlot;
  FileHandle file;
  uint64_t lastUse = 0;
  size_t used = 0;
  uint8_t buffer[4095];  // 819 entries
};

struct NdxWriter {
  NdxWriter() = default;
  NdxWriter(const NdxWriter&) = delete;
  NdxWriter& operator=(const NdxWriter&) = delete;
  // Removes the files written unless CommitIndexes was called.
  ~NdxWriter();

  std::string folderPrefix;
  bool hasUserName = false;
  char userName[25] = {};  // upper-cased, as the To fields are compared
  std::unique_ptr<NdxSlot[]> slots;
  // The slot the last entry went to: a packet's messages come conference by
  // conference, so the next entry nearly always goes there too. Taken only
  // while its key is the one looked for.
  NdxSlot* lastSlot = nullptr;
  uint64_t uses = 0;
  // Which index files this run wrote: a bit per conference word, then one
  // for PERSONAL.NDX.
  std::unique_ptr<uint8_t[]> written;
  // The old index files of the folder, by name, to be removed at the commit
  // unless a new file takes the name.
  std::vector<std::string> oldIndexes;
  bool committed = false;
  // False for index files written into an archive's work folder: they go
  // into the new archive, which is synced itself.
  bool syncFiles = true;
};

// Reserves the writer's buffers. userName may be null (unknown user: no
// personal entries are written). oldIndexes: the names PrepareIndexes
// listed.
void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName,
                  std::vector<std::string> oldIndexes = {});

// Adds the message's entries, from its header as it is written and its
// header offset in the file its entries point into. A file that cannot be
// made or written is "Error, disk full".
Status AddIndexEntries(NdxWriter* writer, const MessageRecord& message);

// Writes out every index file written so far, syncs it (unless the writer
// says not to) and closes it, still under its temporary name.
Status FlushIndexes(NdxWriter* writer);

// Puts the new index files in place of the old: each renamed over its
// name, then the old files that got no new one removed. After the packet
// has taken its place nothing stops the run: a file that cannot be renamed
// or removed is a warning.
void CommitIndexes(NdxWriter* writer);

// The names (without their folder) of the index files this run wrote, in
// the order it takes them: conferences by their 16-bit words, then
// PERSONAL.NDX.
std::vector<std::string> WrittenIndexNames(const NdxWriter& writer);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_NDX_WRITER_H_
