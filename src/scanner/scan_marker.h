// The packet's first record, the producer's record of the QWK format. It is
// kept in a buffer of its own for the whole scan and copied unchanged as the
// first record of the new message file in remove mode.
#ifndef TWINSWEEP_SCANNER_SCAN_MARKER_H_
#define TWINSWEEP_SCANNER_SCAN_MARKER_H_

#include <cstdint>

#include "scanner/message_record.h"
#include "scanner/packet_files.h"
#include "writer/message_output.h"

namespace twinsweep {

struct FirstRecord {
  uint8_t bytes[kRecordSize];
};

// Reads the first record and, in remove mode, writes it to the new message
// file. Leaves the input at the first record the message loop reads.
void CheckScanMarker(PacketFiles* files, MessageOutput* output,
                     FirstRecord* first);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_SCAN_MARKER_H_
