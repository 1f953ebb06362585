// The whole-run fuzz target's input: a small header of settings, then the
// bytes of the packet's files. All numbers little-endian:
//
//   offset  size  field
//   0       1     option flags: bit 0 -NoK (keep mode), bit 1 -NDX, bit 2
//                 -NC, bit 3 -DC, bit 4 -MC, bit 5 -MD, bit 6 -DN
//   1       1     file flags: bits 0-1 CONTROL.DAT (0 none, 1 the fixed one
//                 below, 2 or 3 the bytes given), bit 2 MSGSDUPE.CRC holds
//                 the bytes given (otherwise there is none: a fresh store),
//                 bit 3 HEADERS.DAT and VOTING.DAT are made from the
//                 packet's records (fuzz_run.cc, MakeCompanion), bit 4 the
//                 packet's files are packed into ID.QWK, which the run is
//                 given in their place (fuzz_run.cc, PackFiles)
//   2       2     NC, signed
//   4       2     DC, signed
//   6       2     MC
//   8       2     MD
//   10      1     door name: index into kDoorNames, modulo its size
//   11      2     length C of the CONTROL.DAT bytes
//   13      2     length T of the MSGSDUPE.CRC bytes
//   15      C     CONTROL.DAT bytes
//   15+C    T     MSGSDUPE.CRC bytes
//   15+C+T  ...   MESSAGES.DAT, to the end of the input
//
// Any byte string decodes: header bytes past the end read as 0, and C and T
// are cut to what the input holds.
#ifndef TWINSWEEP_FUZZ_RUN_INPUT_H_
#define TWINSWEEP_FUZZ_RUN_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace twinsweep::fuzz {

inline constexpr uint8_t kOptionKeep = 1 << 0;
inline constexpr uint8_t kOptionNdx = 1 << 1;
inline constexpr uint8_t kOptionNc = 1 << 2;
inline constexpr uint8_t kOptionDc = 1 << 3;
inline constexpr uint8_t kOptionMc = 1 << 4;
inline constexpr uint8_t kOptionMd = 1 << 5;
inline constexpr uint8_t kOptionDn = 1 << 6;

inline constexpr uint8_t kControlMask = 3;
inline constexpr uint8_t kControlNone = 0;
inline constexpr uint8_t kControlFixed = 1;
inline constexpr uint8_t kControlGiven = 2;
inline constexpr uint8_t kTrackingGiven = 1 << 2;
inline constexpr uint8_t kCompanionsMade = 1 << 3;
inline constexpr uint8_t kPacked = 1 << 4;

inline constexpr size_t kRunHeaderSize = 15;

// The last two do not fit the 19-byte door-name field: the run refuses them.
inline constexpr std::string_view kDoorNames[] = {
    "", "MYDOOR", "qmail", "X", "A-DOOR-OF-NINETEEN-", "A-DOOR-OF-TWENTY-XXX",
};
inline constexpr size_t kDoorNameCount =
    sizeof kDoorNames / sizeof kDoorNames[0];

// CONTROL.DAT when the input asks for the fixed one: user TEST USER, four
// conferences (0, 1, 2 and 1025).
inline constexpr std::string_view kFixedControlDat =
    "Twinsweep Fuzz BBS\r\nTestville\r\n555-555-0100\r\nTEST SYSOP\r\n"
    "00000,FUZZBBS\r\n12-23-2026,10:00:00\r\nTEST USER\r\n\r\n0\r\n0\r\n"
    "3\r\n0\r\nMain\r\n1\r\nNet\r\n2\r\nLocal\r\n1025\r\nWide\r\n"
    "HELLO\r\nNEWS\r\nGOODBYE\r\n";

struct RunInput {
  uint8_t options = 0;
  uint8_t files = 0;
  int16_t nc = 3;
  int16_t dc = -1;
  uint16_t mc = 32756;
  uint16_t md = 24855;
  uint8_t door = 0;
  std::string_view control;
  std::string_view tracking;
  std::string_view packet;

  bool Has(uint8_t option) const { return (options & option) != 0; }
  uint8_t ControlChoice() const {
    uint8_t choice = files & kControlMask;
    return choice >= kControlGiven ? kControlGiven : choice;
  }
  bool TrackingGiven() const { return (files & kTrackingGiven) != 0; }
  bool CompanionsMade() const { return (files & kCompanionsMade) != 0; }
  bool Packed() const { return (files & kPacked) != 0; }
  std::string_view DoorName() const {
    return kDoorNames[door % kDoorNameCount];
  }
};

inline RunInput DecodeRunInput(const uint8_t* data, size_t size) {
  uint8_t header[kRunHeaderSize] = {};
  for (size_t i = 0; i < kRunHeaderSize && i < size; ++i) header[i] = data[i];
  RunInput input;
  input.options = header[0];
  input.files = header[1];
  input.nc = static_cast<int16_t>(DecodeLe16(header + 2));
  input.dc = static_cast<int16_t>(DecodeLe16(header + 4));
  input.mc = DecodeLe16(header + 6);
  input.md = DecodeLe16(header + 8);
  input.door = header[10];
  size_t controlSize = DecodeLe16(header + 11);
  size_t trackingSize = DecodeLe16(header + 13);

  const char* rest = reinterpret_cast<const char*>(data) + kRunHeaderSize;
  size_t left = size > kRunHeaderSize ? size - kRunHeaderSize : 0;
  if (controlSize > left) controlSize = left;
  input.control = std::string_view(rest, controlSize);
  rest += controlSize;
  left -= controlSize;
  if (trackingSize > left) trackingSize = left;
  input.tracking = std::string_view(rest, trackingSize);
  rest += trackingSize;
  left -= trackingSize;
  input.packet = std::string_view(rest, left);
  return input;
}

// The inverse, for the seed corpus. REQUIRES: control and tracking each
// shorter than 65536 bytes.
inline std::string EncodeRunInput(const RunInput& input) {
  uint8_t header[kRunHeaderSize] = {};
  header[0] = input.options;
  header[1] = input.files;
  EncodeLe16(header + 2, static_cast<uint16_t>(input.nc));
  EncodeLe16(header + 4, static_cast<uint16_t>(input.dc));
  EncodeLe16(header + 6, input.mc);
  EncodeLe16(header + 8, input.md);
  header[10] = input.door;
  EncodeLe16(header + 11, static_cast<uint16_t>(input.control.size()));
  EncodeLe16(header + 13, static_cast<uint16_t>(input.tracking.size()));
  std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
  bytes += input.control;
  bytes += input.tracking;
  bytes += input.packet;
  return bytes;
}

}  // namespace twinsweep::fuzz

#endif  // TWINSWEEP_FUZZ_RUN_INPUT_H_
