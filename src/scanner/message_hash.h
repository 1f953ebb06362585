// The message hash: a 64-bit hash of exactly the bytes a message's two keys
// are computed over, so that a table entry can tell the message it stands
// for from another text that shares its 16-bit keys.
//
// It is XXH3-64 (seed 0, from the xxHash library) of, in this order:
//
//   4 bytes   n, the length of the body's fed bytes (little-endian)
//   n bytes   the body's fed bytes
//   4 bytes   m, the length of the To field's fed bytes
//   m bytes   the To field's fed bytes
//
// The fed bytes of a range are those KeyCrc feeds (scanner/message_keys.h):
// all but each blank that stands directly before a 0xE3, the byte after the
// range deciding for its last. The body's range is the prepared body's first
// keyLength bytes, the To field's the normalised 25 bytes. Two messages
// that feed the same bytes get the same hash; hashes are compared with
// those of the hash file, written by earlier runs, so this layout is part
// of that file's meaning.
#ifndef TWINSWEEP_SCANNER_MESSAGE_HASH_H_
#define TWINSWEEP_SCANNER_MESSAGE_HASH_H_

#include <cstdint>

#include "qwk/message_record.h"

namespace twinsweep {

struct MessageKeys {
  uint16_t bodyCrc = 0;  // BodyKeyOf
  uint16_t toCrc = 0;    // ToKey
  uint64_t hash = 0;
};

// The two keys and the hash of a message whose body PrepareBody has
// prepared (keyLength is its result) and whose To field NormaliseTo has
// normalised, the body read once for the key and the hash. The hash is
// never 0 (the table's mark of an unknown hash): a hash of 0 is given as 1.
MessageKeys MessageKeysOf(const MessageRecord& message, uint16_t keyLength);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_MESSAGE_HASH_H_
