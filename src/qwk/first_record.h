// The first record of a message file: the producer's record, of which this
// program uses only bytes 112 to 125, the scan marker. A remove-mode run
// marks the new message file there, little-endian:
//
//   offset  size  field
//   112     4     tag: "Tws" and a byte 0
//   116     2     version: low byte minor, high byte major (0x0103, 1.03)
//   118     4     scanTime: seconds since 1970 when the scan ended, unsigned
//   122     4     scannedLength: length of the new message file, unsigned
//
// The other bytes of the record belong to the producer and are carried
// through unchanged. The version is a fixed value of this format, not the
// program's release.
#ifndef TWINSWEEP_QWK_FIRST_RECORD_H_
#define TWINSWEEP_QWK_FIRST_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "qwk/header_record.h"

namespace twinsweep {

inline constexpr size_t kMarkerTagOffset = 112;
inline constexpr size_t kMarkerVersionOffset = 116;
inline constexpr size_t kMarkerTimeOffset = 118;
inline constexpr size_t kMarkerLengthOffset = 122;
inline constexpr uint16_t kMarkerVersion = 0x0103;

struct FirstRecord {
  uint8_t bytes[kRecordSize];
};

struct ScanMarker {
  uint16_t version = 0;
  uint32_t scanTime = 0;
  uint32_t scannedLength = 0;
};

// True when the tag is exactly "Tws" and a byte 0 (case as written).
bool HasScanMarker(const FirstRecord& first);
// The marker's fields as they stand; meaningful when HasScanMarker.
ScanMarker ReadScanMarker(const FirstRecord& first);
// Puts the tag, this format's version, scanTime and scannedLength in place.
void PutScanMarker(FirstRecord* first, uint32_t scanTime,
                   uint32_t scannedLength);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_FIRST_RECORD_H_
