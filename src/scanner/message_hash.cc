#include "scanner/message_hash.h"

#include <xxhash.h>

#include <cstring>

#include "platform/bytes.h"
#include "scanner/left_out_blanks.h"

namespace twinsweep {

namespace {

constexpr size_t kLengthSize = 4;

// The fed bytes of both ranges with their lengths, laid out in one block
// and hashed at once: a single pass over the body finds the left-out
// blanks and copies the runs between them, and the hash then reads the
// block from the cache. Hashing each run as it is found would need the
// body's fed length first, which only that pass gives. The program is
// single-threaded; the block is reserved once, with the program.
alignas(64) uint8_t g_fed[2 * kLengthSize + kBodyBufferSize + kToSize];

// Lays out [n][the fed bytes of bytes[0..count)] at out; returns the end.
// REQUIRES: bytes[count] is readable.
uint8_t* PutFedRange(const uint8_t* bytes, size_t count, uint8_t* out) {
  uint8_t* const lengthAt = out;
  out += kLengthSize;
  size_t start = 0;
  for (;;) {
    const size_t blank = FindBlankBeforeLineEnd(bytes, start, count);
    std::memcpy(out, bytes + start, blank - start);
    out += blank - start;
    if (blank == count) break;
    start = blank + 1;
  }
  const size_t fed = static_cast<size_t>(out - lengthAt) - kLengthSize;
  EncodeLe32(lengthAt, static_cast<uint32_t>(fed));
  return out;
}

}  // namespace

uint64_t MessageHash(const MessageRecord& message, uint16_t keyLength) {
  static_assert(kToOffset + kToSize == kFromOffset);
  uint8_t* end = PutFedRange(message.body, keyLength, g_fed);
  end = PutFedRange(message.header + kToOffset, kToSize, end);
  const uint64_t hash = XXH3_64bits(g_fed, static_cast<size_t>(end - g_fed));
  return hash == 0 ? 1 : hash;
}

}  // namespace twinsweep
