// Where each header record of the packet went: the map from a header
// record's offset in the input to its offset in the new message file and
// the conference word it was written with, which the rewrite of the
// packet's companion files (HEADERS.DAT, VOTING.DAT) looks up for each
// offset section.
//
// It is filled while the scan copies header records into the new file, in
// rising order of their input offsets: one entry per header record copied
// (messages, door messages, header-only records, oversize messages, the
// headers of the part scanned before, the netstatus record), and one
// remainder per run of whole records copied unchanged after a netstatus
// record, which all move by the same distance. An offset that is in
// neither (a dropped duplicate, [0], an offset inside a body, one beyond the
// end) is not found.
//
// Memory stays the same at any packet size: entries gather in a buffer
// reserved once (kOffsetMapBufferEntries), and each time it fills they go
// to a work file, 10 bytes an entry, little-endian:
//
//   offset  size  field
//   0       4     old offset (in the input)
//   4       4     new offset (in the new message file)
//   8       2     conference word as written
//
// The entries stand in rising order of their old offsets. A map that never
// filled its buffer makes no work file. Look-ups of offsets in rising order
// read the work file once, a buffer at a time; a look-up below the last
// buffer read searches the file by halves.
//
// Offsets are 32 bits in a section line: a record whose old or new offset
// is beyond that is not mapped, and its sections are left out.
#ifndef TWINSWEEP_WRITER_OFFSET_MAP_H_
#define TWINSWEEP_WRITER_OFFSET_MAP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/failure.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/owned_path.h"

namespace twinsweep {

inline constexpr size_t kOffsetMapEntrySize = 10;
// 80 KiB of entries.
inline constexpr size_t kOffsetMapBufferEntries = 8192;
inline constexpr uint64_t kMaxMappedOffset = 0xFFFFFFFF;
// Remainders a map holds: one after a netstatus record of the part
// scanned before, one after the scan's own, and room to spare.
inline constexpr size_t kMaxRemainders = 4;

// Whole records copied unchanged after a netstatus record: the record at
// old offset oldStart + k * 128 (ending at or before oldEnd, which may
// include a last piece that is no record) stands at newStart + k * 128,
// and its conference word is read from source, at sourceStart + k * 128 +
// 123 (the records are the same in both files: source may be the input at
// the old offsets or the new file at the new ones, once written out).
struct Remainder {
  uint64_t oldStart = 0;
  uint64_t oldEnd = 0;
  uint64_t newStart = 0;
  FileHandle source;
  uint64_t sourceStart = 0;
  std::string sourcePath;  // for the diagnostic
};

struct MappedRecord {
  uint32_t newOffset = 0;
  uint16_t conference = 0;
};

struct OffsetMap {
  OffsetMap() = default;
  OffsetMap(const OffsetMap&) = delete;
  OffsetMap& operator=(const OffsetMap&) = delete;
  // Closes the work file and removes it.
  ~OffsetMap();

  // Entries in memory: the ones being added, then the buffer read.
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity = 0;  // entries
  size_t used = 0;
  uint64_t nextOld = 0;  // the lowest old offset the next entry may have
  uint64_t spilled = 0;  // entries in the work file
  bool finished = false;

  std::string workPath;
  FileHandle work;
  OwnedPath workFile;
  Status status;  // the first failure of a spill, sticky

  Remainder remainders[kMaxRemainders];
  size_t remainderCount = 0;

  // Look-ups, once finished: entries [windowStart, windowStart + used) of
  // the work file are in the buffer.
  uint64_t windowStart = 0;
  bool windowLoaded = false;
  size_t cursor = 0;  // in the buffer: where the last look-up ended
  // Why the last look-up failed.
  Failure lookUpFailure;
};

// Reserves the buffer; workPath is where the work file is made when the
// buffer first fills (created new, never over an existing file, and
// removed when the map goes). capacity: entries held in memory, at least 1.
void StartOffsetMap(OffsetMap* map, std::string workPath,
                    size_t capacity = kOffsetMapBufferEntries);

// Writes the buffer's entries to the work file. False once any spill has
// failed (the map's status says why).
bool SpillOffsetMap(OffsetMap* map);

// One header record copied: at oldOffset in the input, at newOffset in the
// new file, with the conference word it was written with. Entries come in
// rising order of oldOffset; one that does not is ignored, as is one whose
// offsets do not fit in 32 bits. Costs three compares and ten byte stores,
// and once per buffer's worth of entries a write of the work file; a failed
// write is the map's status, and later entries are lost.
inline void AddHeaderRecord(OffsetMap* map, uint64_t oldOffset,
                            uint64_t newOffset, uint16_t conference) {
  if (oldOffset < map->nextOld || oldOffset > kMaxMappedOffset ||
      newOffset > kMaxMappedOffset) {
    return;
  }
  if (map->used == map->capacity && !SpillOffsetMap(map)) return;
  uint8_t* entry = map->buffer.get() + map->used * kOffsetMapEntrySize;
  EncodeLe32(entry, static_cast<uint32_t>(oldOffset));
  EncodeLe32(entry + 4, static_cast<uint32_t>(newOffset));
  EncodeLe16(entry + 8, conference);
  ++map->used;
  map->nextOld = oldOffset + 1;
}

// Whole records copied after a netstatus record. False when the map holds
// kMaxRemainders already (their sections are then left out).
bool AddRemainder(OffsetMap* map, const Remainder& remainder);

// Ends the adding. The map's status: a work file that could not be made
// or written ("Error, disk full" for a full disk, exit code 5; otherwise
// "System error occured trying to create" and the work file's name, exit
// code 4).
Status FinishOffsetMap(OffsetMap* map);

enum class LookUp { kFound, kAbsent, kFailed };

// The next look-ups start again from the lowest offset (a second file of
// sections): those in rising order read the work file once more from its
// start, rather than searching the part behind the window by halves.
void RestartLookUps(OffsetMap* map);

// The record whose header stood at oldOffset in the input. kFailed: the
// work file or a remainder's source could not be read; lookUpFailure then
// holds the action, path and errno (its line is the caller's). Requires a
// finished map.
LookUp LookUpOffset(OffsetMap* map, uint32_t oldOffset, MappedRecord* out);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_OFFSET_MAP_H_
