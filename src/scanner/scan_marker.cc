#include "scanner/scan_marker.h"

#include <cstring>

namespace twinsweep {

void CheckScanMarker(PacketFiles* files, MessageOutput* output,
                     FirstRecord* first) {
  // The packet holds at least three records (checked when it was opened).
  std::memset(first->bytes, 0, sizeof first->bytes);
  ReadBytes(&files->reader, first->bytes, kRecordSize);
  if (!files->keepMode) CopyToOutput(output, first->bytes, kRecordSize);
}

}  // namespace twinsweep
