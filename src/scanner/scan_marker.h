// The scan marker. A remove-mode run marks the new message file in bytes
// 112 to 125 of its first record (the producer's record of the QWK format,
// otherwise carried through unchanged), little-endian:
//
//   offset  size  field
//   112     4     tag: "Tws" and a byte 0
//   116     2     version: low byte minor, high byte major (0x0103, 1.03)
//   118     4     scanTime: seconds since 1970 when the scan ended, unsigned
//   122     4     scannedLength: length of the new message file, unsigned
//
// A later run on a marked file does not judge the part scanned before:
// remove mode copies it unchanged, keep mode skips it.
#ifndef TWINSWEEP_SCANNER_SCAN_MARKER_H_
#define TWINSWEEP_SCANNER_SCAN_MARKER_H_

#include <cstdint>

#include "scanner/message_record.h"
#include "scanner/packet_files.h"
#include "writer/message_output.h"

namespace twinsweep {

inline constexpr size_t kMarkerTagOffset = 112;
inline constexpr size_t kMarkerVersionOffset = 116;
inline constexpr size_t kMarkerTimeOffset = 118;
inline constexpr size_t kMarkerLengthOffset = 122;
inline constexpr uint16_t kMarkerVersion = 0x0103;

struct FirstRecord {
  uint8_t bytes[kRecordSize];
};

bool HasScanMarker(const FirstRecord& first);

// The two lines shown for a marked file: when and by which version.
void ShowScanMarker(const FirstRecord& first);

// Reads the first record, writes it to the new message file in remove mode,
// and for a marked file shows the mark and copies (remove mode) or skips
// (keep mode) the part scanned before. With index rebuilding on, the
// messages of that part get their index entries (they stand at the same
// offsets in the new file), so that rebuilding the index of a packet
// scanned before still lists all of its messages. Leaves the input at the
// first record the message loop reads. scratch holds each header read.
void CheckScanMarker(PacketFiles* files, MessageOutput* output,
                     FirstRecord* first, MessageRecord* scratch);

// Remove mode, when nothing more is to be written: marks the new file's
// first record with the file's length and the current time. A short write
// ends the run with "Error, disk full".
void WriteScanMarker(PacketFiles* files, FirstRecord* first);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_SCAN_MARKER_H_
