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
  MessageRecord() = default;
  // The pointers name this record's own storage or bytes lent to it.
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;

  // The record's own storage for a message: the header record, then the
  // body records; the byte after the body is set to 0 by the key
  // preparation, so the body's room holds one byte more than the largest
  // body.
  uint8_t storedHeader[kRecordSize];
  uint8_t storedBody[kBodyBufferSize];
  // The message's header record (128 bytes) and body: the storage above,
  // or, with inPlace, the header record followed by the body in the
  // buffer the message was read into, where it is changed in place and
  // from where it is written out; there too the byte after the body can
  // be read and written.
  uint8_t* header = storedHeader;
  uint8_t* body = storedBody;
  bool inPlace = false;
  uint16_t bodyLength = 0;  // (block count - 1) * 128
  // Offset of the header record in the file being read; once the message
  // is written to a new message file, its offset there.
  uint64_t headerOffset = 0;
};

static_assert(kMaxBodyRecords * kRecordSize < kBodyBufferSize);

// Points the message at its own storage.
inline void UseOwnStorage(MessageRecord* message) {
  message->header = message->storedHeader;
  message->body = message->storedBody;
  message->inPlace = false;
}

// Points the message at a header record followed by its body where they
// were read, to be changed and written out from there.
inline void UseBytesInPlace(MessageRecord* message, uint8_t* record) {
  message->header = record;
  message->body = record + kRecordSize;
  message->inPlace = true;
}

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_MESSAGE_RECORD_H_
