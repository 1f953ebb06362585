// The header record of a QWK message: the first 128-byte record of each
// message in MESSAGES.DAT. The fields this program reads or changes, by
// byte offset (every other byte is carried through unchanged):
//
//   offset  size  field
//   1       7     message number, ASCII, blank padded
//   21      25    To (addressee), blank padded, no terminator
//   46      1     first byte of From
//   116     6     block count, ASCII decimal: the records of the message,
//                 this header included
//   123     2     conference number, 16-bit little-endian
//
// The message file is a sequence of such records: the producer's record
// (record 0) first, then messages back to back, each a header record
// followed by (block count - 1) body records. A trailing piece shorter than
// a record is no record.
#ifndef TWINSWEEP_QWK_HEADER_RECORD_H_
#define TWINSWEEP_QWK_HEADER_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "qwk/control_dat.h"

namespace twinsweep {

inline constexpr size_t kRecordSize = 128;
// The producer's record and at least one message of a header and a body.
inline constexpr size_t kMinPacketSize = 3 * kRecordSize;
// A message file is below 2 GiB: the scan marker holds the scanned length
// in 32 bits, and an index entry's MBF single holds record numbers exactly
// only up to 2^24 (2 GiB of records).
inline constexpr uint64_t kMaxPacketSize = (uint64_t{1} << 31) - 1;

inline constexpr size_t kMessageNumberOffset = 1;
inline constexpr size_t kMessageNumberSize = 7;
inline constexpr size_t kToOffset = 21;
inline constexpr size_t kToSize = 25;
inline constexpr size_t kFromOffset = 46;
inline constexpr size_t kBlockCountOffset = 116;
inline constexpr size_t kBlockCountSize = 6;
inline constexpr size_t kConferenceOffset = 123;

// The largest body that is keyed: 187 records (23,936 bytes).
inline constexpr int32_t kMaxBodyRecords = 187;
// Block counts above this are no message unless all their records lie
// within the file.
inline constexpr int32_t kMaxOversizeBlocks = 254;

// The block count field as a decimal integer: leading blanks skipped, an
// optional sign, digits up to the first other byte or the end of the
// field. 0 when no number can be read.
int32_t ReadBlockCount(const uint8_t* header);

// What a header record starts, by its block count:
//   below 1 (0, negative, blank, unreadable)     netstatus record: the scan
//                                                ends; it and every whole
//                                                record after it pass as
//                                                they are
//   1                                            a header-only record (a
//                                                vote, say), passed on
//   2 to 188                                     a message of 1 to 187 body
//                                                records, keyed and judged
//   189 to 254, and above 254 when the records   an oversize message, passed
//   end within the file                          on unkeyed (189 to 254 also
//                                                when the file ends inside
//                                                them, as far as it goes)
//   above 254, running past the end of the file  netstatus record
enum class RecordKind { kNetstatus, kHeaderOnly, kMessage, kOversize };

// headerOffset and fileLength in bytes, of the file the record stands in.
RecordKind ClassifyRecord(int32_t blockCount, uint64_t headerOffset,
                          uint64_t fileLength);

// Conference normalisation, in place. A conference word of two blanks takes
// the number read from the message-number field (at most four characters
// after leading blanks, within the field; the word stays 0x2020 when none can
// be read). A word of 1024 or more (as signed 16 bits) becomes its low byte
// only when a control file was read that lists conferences, this one not
// among them: packets of today's networks travel without a control file, or
// with one that lists none, and number their conferences 2001, 4001 and so
// on, which the cut would turn into conferences that do not exist. control
// may be null (no control file).
void NormaliseConference(uint8_t* header, const ControlFile* control);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_HEADER_RECORD_H_
