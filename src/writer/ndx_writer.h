// Index files for offline readers. Every message written gets a 5-byte
// entry in its conference's index file ("%03d.NDX" of the signed conference
// number: 005.NDX, 1000.NDX, -01.NDX) and, when addressed to the packet's
// user, one more in PERSONAL.NDX:
//
//   offset  size  field
//   0       4     record number (header offset / 128 + 1) as an MBF single
//   4       1     conference number, low 8 bits
//
// MBF single, in file order: mantissa bits 7..0, 15..8, then the sign (bit
// 7, always 0 here) with mantissa bits 22..16, then the exponent; the value
// is (1 + mantissa / 2^23) * 2^(exponent - 129).
//
// A bounded set of index files stays open, each gathering its entries in
// memory; all of them are written out when a file leaves the set and when
// the scan ends. Every file's bytes are those of one append per entry.
#ifndef TWINSWEEP_WRITER_NDX_WRITER_H_
#define TWINSWEEP_WRITER_NDX_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "scanner/message_record.h"

namespace twinsweep {

inline constexpr size_t kNdxEntrySize = 5;

// The 4 MBF bytes of value (1 to 2^31 - 1); the mantissa is truncated, so
// every value up to 2^24 is exact.
void LongToMbf(uint32_t value, uint8_t out[4]);

// "%03d.NDX" of the conference number.
std::string ConferenceIndexName(int16_t conference);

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
  std::string folderPrefix;
  bool hasUserName = false;
  char userName[25] = {};
  std::unique_ptr<NdxSlot[]> slots;
  uint64_t uses = 0;
  // Which index files this run wrote: a bit per conference word, then one
  // for PERSONAL.NDX.
  std::unique_ptr<uint8_t[]> written;
};

// Reserves the writer's buffers. userName may be null (unknown user: no
// personal entries are written).
void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName);

// Adds the message's entries, from its header as it is written and its
// header offset in the file its entries point into. A file that cannot be
// opened or written ends the run with "Error, disk full".
void AddIndexEntries(NdxWriter* writer, const MessageRecord& message);

// Writes out and closes every index file. False when a write fell short.
bool FlushIndexes(NdxWriter* writer);

// For a failure exit in remove mode: closes and removes every index file
// this run wrote.
void RemoveWrittenIndexes(NdxWriter* writer);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_NDX_WRITER_H_
