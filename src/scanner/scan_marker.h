// Resuming a marked message file (the marker's layout: qwk/first_record.h).
// A later run on a marked file does not judge the part scanned before:
// remove mode copies it unchanged, keep mode skips it. A remove-mode run
// marks its new message file at the end of the scan.
#ifndef TWINSWEEP_SCANNER_SCAN_MARKER_H_
#define TWINSWEEP_SCANNER_SCAN_MARKER_H_

#include <cstdint>

#include "output/failure.h"
#include "qwk/first_record.h"
#include "qwk/message_record.h"
#include "scanner/packet_files.h"
#include "writer/message_output.h"

namespace twinsweep {

// The two lines shown for a marked file: when and by which version.
void ShowScanMarker(const FirstRecord& first);

// Reads the first record, writes it to the new message file in remove mode,
// and for a marked file shows the mark and copies (remove mode) or skips
// (keep mode) the part scanned before. With index rebuilding on, the
// messages of that part get their index entries (they stand at the same
// offsets in the new file), so that rebuilding the index of a packet
// scanned before still lists all of its messages; in remove mode the
// header records of that part get their entries in the output's offset
// map, if it has one, as records that stay where they are. Leaves the
// input at the first record the message loop reads. scratch holds each
// header read. A failed write is the output's status, returned.
Status CheckScanMarker(PacketFiles* files, MessageOutput* output,
                       FirstRecord* first, MessageRecord* scratch);

// Remove mode, when nothing more is to be written: marks the new file's
// first record with the file's length and the current time. A short write
// is "Error, disk full".
Status WriteScanMarker(PacketFiles* files, FirstRecord* first);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_SCAN_MARKER_H_
