/*
 * Tests for, reads and writes the scan marker within the producer's record; writing touches the
 * marker's 14 bytes and leaves the rest of the record alone.
 */
#include "qwk/first_record.h"

#include <cstring>

#include "platform/bytes.h"

namespace twinsweep {

namespace {
constexpr uint8_t kTag[4] = {'T', 'w', 's', 0};
}  // namespace

// The comparison takes four bytes, the zero included, so "Tws" followed by a blank is no marker.
bool HasScanMarker(const FirstRecord& first) {
  return std::memcmp(first.bytes + kMarkerTagOffset, kTag, sizeof kTag) == 0;
}

ScanMarker ReadScanMarker(const FirstRecord& first) {
  ScanMarker marker;
  marker.version = DecodeLe16(first.bytes + kMarkerVersionOffset);
  marker.scanTime = DecodeLe32(first.bytes + kMarkerTimeOffset);
  marker.scannedLength = DecodeLe32(first.bytes + kMarkerLengthOffset);
  return marker;
}

void PutScanMarker(FirstRecord* first, uint32_t scanTime,
                   uint32_t scannedLength) {
  std::memcpy(first->bytes + kMarkerTagOffset, kTag, sizeof kTag);
  EncodeLe16(first->bytes + kMarkerVersionOffset, kMarkerVersion);
  EncodeLe32(first->bytes + kMarkerTimeOffset, scanTime);
  EncodeLe32(first->bytes + kMarkerLengthOffset, scannedLength);
}

}  // namespace twinsweep
