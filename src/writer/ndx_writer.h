// Writing the index files (the entry format: qwk/ndx_entry.h). Every
// message written gets an entry in its conference's index file and, when
// addressed to the packet's user, one more in PERSONAL.NDX.
//
// A bounded set of index files stays open, each gathering its entries in
// memory; all of them are written out when a file leaves the set and when
// the scan ends. Every file's bytes are those of one append per entry.
//
// The writer owns the files it writes: unless the run keeps them (keep
// mode, or a remove-mode run once the new packet has taken its name), they
// are removed when the writer goes, since they point into a message file
// that never took the packet's place.
#ifndef TWINSWEEP_WRITER_NDX_WRITER_H_
#define TWINSWEEP_WRITER_NDX_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "output/failure.h"
#include "platform/files.h"
#include "qwk/message_record.h"
#include "qwk/ndx_entry.h"

namespace twinsweep {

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
  // Removes the files written unless KeepIndexes was called.
  ~NdxWriter();

  std::string folderPrefix;
  bool hasUserName = false;
  char userName[25] = {};
  std::unique_ptr<NdxSlot[]> slots;
  uint64_t uses = 0;
  // Which index files this run wrote: a bit per conference word, then one
  // for PERSONAL.NDX.
  std::unique_ptr<uint8_t[]> written;
  bool keep = false;
};

// Reserves the writer's buffers. userName may be null (unknown user: no
// personal entries are written).
void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName);

// Adds the message's entries, from its header as it is written and its
// header offset in the file its entries point into. A file that cannot be
// opened or written is "Error, disk full".
Status AddIndexEntries(NdxWriter* writer, const MessageRecord& message);

// Writes out and closes every index file.
Status FlushIndexes(NdxWriter* writer);

// The files written stay, whatever happens next.
void KeepIndexes(NdxWriter* writer);

// Closes and removes every index file this run wrote (unless kept).
void RemoveWrittenIndexes(NdxWriter* writer);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_NDX_WRITER_H_
