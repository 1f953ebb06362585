// The message being scanned: its header record and body records in memory.
// One instance serves the whole scan and is overwritten by each message.
#ifndef TWINSWEEP_QWK_MESSAGE_RECORD_H_
#define TWINSWEEP_QWK_MESSAGE_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "qwk/header_record.h"

namespace twinsweep {

inline constexpr size_t kBodyBufferSize = 24000;

// Aligned so that the body, which is copied in and out in large pieces,
// starts on a cache line.
struct alignas(64) MessageRecord {
  uint8_t header[kRecordSize];
  // The body records; the byte after the body is set to 0 by the key
  // preparation, so the buffer holds one byte more than the largest body.
  uint8_t body[kBodyBufferSize];
  uint16_t bodyLength = 0;  // (block count - 1) * 128
  // Offset of the header record in the file being read; once the message
  // is written to a new message file, its offset there.
  uint64_t headerOffset = 0;
};

static_assert(kMaxBodyRecords * kRecordSize < kBodyBufferSize);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_MESSAGE_RECORD_H_
