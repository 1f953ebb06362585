// The message being scanned. One instance serves the whole scan and is
// overwritten by each message.
//
// Header record fields this program reads or changes (offsets in bytes):
//   1    7  message number, ASCII, blank padded
//   21  25  To (addressee), blank padded, no terminator
//   46   1  first byte of From
//   116  6  block count, ASCII decimal: records of the message, header included
//   123  2  conference number, 16-bit little-endian
// Every other byte is carried through unchanged.
#ifndef TWINSWEEP_SCANNER_MESSAGE_RECORD_H_
#define TWINSWEEP_SCANNER_MESSAGE_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

inline constexpr size_t kRecordSize = 128;
inline constexpr size_t kMinPacketSize = 3 * kRecordSize;
inline constexpr int kMaxBodyRecords = 187;
inline constexpr size_t kBodyBufferSize = 24000;

inline constexpr size_t kMessageNumberOffset = 1;
inline constexpr size_t kMessageNumberSize = 7;
inline constexpr size_t kToOffset = 21;
inline constexpr size_t kToSize = 25;
inline constexpr size_t kFromOffset = 46;
inline constexpr size_t kBlockCountOffset = 116;
inline constexpr size_t kBlockCountSize = 6;
inline constexpr size_t kConferenceOffset = 123;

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

#endif  // TWINSWEEP_SCANNER_MESSAGE_RECORD_H_
