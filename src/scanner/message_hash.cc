#include "scanner/message_hash.h"

#include "platform/bytes.h"
#include "platform/strong_hash.h"
#include "scanner/left_out_blanks.h"
#include "scanner/message_keys.h"

namespace twinsweep {

namespace {

constexpr size_t kLengthSize = 4;

// The fed bytes of both ranges with their lengths, laid out in one block
// and hashed at once: the key's pass over the body, which leaves out the
// blanks before line ends, copies the rest here, the key is taken over the
// copy while it is in the cache, and the hash then reads the block from
// there. Hashing as the bytes are found would need the body's fed length
// first, which only that pass gives. The program is single-threaded; the
// block is reserved once, with the program.
alignas(
    64) uint8_t g_fed[2 * kLengthSize + kBodyBufferSize + kToSize + kFedSlack];

// Computes the key of bytes[0..count) and lays out [n][its fed bytes] at
// out; *end gets the end. REQUIRES: bytes[count] is readable.
uint16_t PutFedRange(const uint8_t* bytes, size_t count, uint8_t* out,
                     uint8_t** end) {
  const uint16_t key = KeyCrcCopyingFed(bytes, count, out + kLengthSize, end);
  const size_t fed = static_cast<size_t>(*end - out) - kLengthSize;
  EncodeLe32(out, static_cast<uint32_t>(fed));
  return key;
}

}  // namespace

MessageKeys MessageKeysOf(const MessageRecord& message, uint16_t keyLength) {
  static_assert(kToOffset + kToSize == kFromOffset);
  MessageKeys keys;
  uint8_t* end = g_fed;
  keys.bodyCrc = PutFedRange(message.body, keyLength, end, &end);
  keys.toCrc = PutFedRange(message.header + kToOffset, kToSize, end, &end);
  const uint64_t hash = StrongHash(g_fed, static_cast<size_t>(end - g_fed));
  keys.hash = hash == 0 ? 1 : hash;
  return keys;
}

}  // namespace twinsweep
