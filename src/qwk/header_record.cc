/*
 * Turns a header record's text and little-endian fields into numbers and sorts records by block
 * count. ClassifyRecord takes the count that ReadBlockCount returns, so an unreadable field, given
 * as 0, falls among the netstatus records. Conference normalisation is a separate step that edits
 * the record in place.
 */
#include "qwk/header_record.h"

#include "platform/bytes.h"

namespace twinsweep {

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads [sign]digits from p[0..size), after leading blanks, using at most
// maxChars characters for sign and digits. False when no digit is there.
bool ReadDecimal(const uint8_t* p, size_t size, size_t maxChars,
                 int32_t* value) {
  size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  // Leading blanks are not charged to maxChars but a sign is: "  -1234" with four allowed gives
  // -123.
  size_t limit = i + maxChars < size ? i + maxChars : size;
  bool negative = false;
  if (i < limit && (p[i] == '-' || p[i] == '+')) {
    negative = p[i] == '-';
    ++i;
  }
  if (i >= limit || !IsDigit(p[i])) return false;
  int32_t n = 0;
  // At most six digits fit the fields read here, so n cannot overflow.
  for (; i < limit && IsDigit(p[i]); ++i) n = n * 10 + (p[i] - '0');
  *value = negative ? -n : n;
  return true;
}

}  // namespace

int32_t ReadBlockCount(const uint8_t* header) {
  int32_t count = 0;
  if (!ReadDecimal(header + kBlockCountOffset, kBlockCountSize, kBlockCountSize,
                   &count)) {
    return 0;
  }
  return count;
}

RecordKind ClassifyRecord(int32_t blockCount, uint64_t headerOffset,
                          uint64_t fileLength) {
  if (blockCount < 1) return RecordKind::kNetstatus;
  if (blockCount == 1) return RecordKind::kHeaderOnly;
  if (blockCount - 1 <= kMaxBodyRecords) return RecordKind::kMessage;
  if (blockCount <= kMaxOversizeBlocks) return RecordKind::kOversize;
  // The end is exclusive: 255 blocks at offset 128 end at 32768, which a file of exactly that
  // length still holds.
  const uint64_t end =
      headerOffset + static_cast<uint64_t>(blockCount) * kRecordSize;
  return end <= fileLength ? RecordKind::kOversize : RecordKind::kNetstatus;
}

void NormaliseConference(uint8_t* header, const ControlFile* control) {
  uint8_t* word = header + kConferenceOffset;
  if (word[0] == ' ' && word[1] == ' ') {
    int32_t number = 0;
    if (ReadDecimal(header + kMessageNumberOffset, kMessageNumberSize, 4,
                    &number)) {
      EncodeLe16(word, static_cast<uint16_t>(number));
    }
    return;
  }
  uint16_t value = DecodeLe16(word);
  // The signed test leaves words from 0x8000 up alone; an unlisted 4002 (0x0FA2) loses its high
  // byte and becomes 162.
  if (static_cast<int16_t>(value) >= 1024 && control != nullptr &&
      control->found && control->listsAny && !control->ListsConference(value)) {
    word[1] = 0;
  }
}

}  // namespace twinsweep
