// The two keys that stand for a message in the CRC table: the body key and
// the To key. Keys written by one run are compared with keys computed by
// later runs, so every rule here is part of the tracking file's meaning.
//
// KeyCrc is CRC-16/XMODEM (polynomial 0x1021, initial 0, most significant
// bit first, no reflection, no final XOR) that leaves out a blank standing
// directly before a 0xE3 byte (the QWK line end). For the last byte of a
// range, the byte that follows it is the byte just after the range, which
// the caller must have in memory.
#ifndef TWINSWEEP_SCANNER_MESSAGE_KEYS_H_
#define TWINSWEEP_SCANNER_MESSAGE_KEYS_H_

#include <cstddef>
#include <cstdint>

#include "qwk/message_record.h"

namespace twinsweep {

// The bytes fed are copied apart first, in one pass
// (scanner/left_out_blanks.h), and the CRC taken over the copy: ranges of 64
// bytes and more are folded by carry-less multiplication where the CPU has it
// (scanner/key_crc_fold.h), others fed through tables. REQUIRES: bytes[count]
// is readable.
uint16_t KeyCrc(const uint8_t* bytes, size_t count);
// KeyCrc that leaves the bytes it feeds, in order, at fed (room for count
// + kFedSlack bytes, scanner/left_out_blanks.h): the key is computed over
// that copy. *fedEnd gets the end of the copy.
uint16_t KeyCrcCopyingFed(const uint8_t* bytes, size_t count, uint8_t* fed,
                          uint8_t** fedEnd);
// The byte-by-byte definition, kept as the reference for the fast one.
uint16_t KeyCrcBytewise(const uint8_t* bytes, size_t count);

// Prepares the body in place (a 0 after it, NUL bytes to blanks) and finds
// keyLength: up to a tear line (0xE3 "---") in the last 384 bytes, or
// without the last record when 0xE3 "PCRelay:" stands there, then without
// trailing blanks, tabs and 0xE3 bytes.
uint16_t PrepareBody(MessageRecord* message);
// The body key over the prepared body's first keyLength bytes.
uint16_t BodyKeyOf(const MessageRecord& message, uint16_t keyLength);
// Upper-cases the To field (a to z) with NUL bytes turned into blanks, in
// place: the form that is keyed and written out.
void NormaliseTo(MessageRecord* message);
// The To key of a normalised To field (the From field's first byte follows
// it).
uint16_t ToKey(const MessageRecord& message);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_MESSAGE_KEYS_H_
