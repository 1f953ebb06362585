/*
 * Encodes the index entries that point at messages, and builds and recognises index file names.
 */
#include "qwk/ndx_entry.h"

#include <cstdio>
#include <cstring>

#include "qwk/header_record.h"

namespace twinsweep {

void LongToMbf(uint32_t value, uint8_t out[4]) {
  uint32_t e = 160;
  uint32_t v = value;
  // Moves the highest set bit up to bit 31, one exponent step per shift: 3 takes 30 shifts,
  // leaving 0xC0000000 and exponent 130. Bit 31 must be clear on entry, as the first shift drops
  // it.
  do {
    v <<= 1;
    --e;
  } while (e != 129 && (v & 0x80000000u) == 0);
  out[3] = static_cast<uint8_t>(e);
  // The mask drops the leading 1, which the format implies, and leaves the sign 0.
  out[2] = static_cast<uint8_t>((v >> 24) & 0x7F);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[0] = static_cast<uint8_t>(v >> 8);
}

void EncodeNdxEntry(uint64_t headerOffset, uint16_t conference,
                    uint8_t out[kNdxEntrySize]) {
  // Record numbers are counted in 32 bits, as readers hold them.
  const uint32_t offset = static_cast<uint32_t>(headerOffset);
  LongToMbf(offset / static_cast<uint32_t>(kRecordSize) + 1, out);
  out[4] = static_cast<uint8_t>(conference);
}

std::string ConferenceIndexName(int16_t conference) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d.NDX", static_cast<int>(conference));
  return name;
}

bool IsIndexFileName(const char* name) {
  size_t length = std::strlen(name);
  // The length test keeps ext from pointing before the name.
  if (length < 4 || name[0] == '.') return false;
  const char* ext = name + length - 4;
  return ext[0] == '.' && (ext[1] == 'N' || ext[1] == 'n') &&
         (ext[2] == 'D' || ext[2] == 'd') && (ext[3] == 'X' || ext[3] == 'x');
}

}  // namespace twinsweep
