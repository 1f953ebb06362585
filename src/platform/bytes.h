// Little-endian encoding of the numbers in every file format this program
// speaks (message file header words, scan marker, tracking file, hash file,
// index entries). Byte order is fixed here, once: least significant byte
// first, whatever the host. No OS calls.
#ifndef TWINSWEEP_PLATFORM_BYTES_H_
#define TWINSWEEP_PLATFORM_BYTES_H_

#include <cstdint>

namespace twinsweep {

inline uint16_t DecodeLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t DecodeLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t DecodeLe64(const uint8_t* p) {
  return static_cast<uint64_t>(DecodeLe32(p)) |
         (static_cast<uint64_t>(DecodeLe32(p + 4)) << 32);
}

inline void EncodeLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void EncodeLe64(uint8_t* p, uint64_t value) {
  EncodeLe32(p, static_cast<uint32_t>(value));
  EncodeLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_BYTES_H_
