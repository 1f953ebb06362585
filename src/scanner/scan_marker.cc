#include "scanner/scan_marker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "output/output_channel.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace twinsweep {

namespace {
constexpr uint8_t kTag[4] = {'T', 'w', 's', 0};
}  // namespace

bool HasScanMarker(const FirstRecord& first) {
  return std::memcmp(first.bytes + kMarkerTagOffset, kTag, sizeof kTag) == 0;
}

void ShowScanMarker(const FirstRecord& first) {
  uint32_t scanTime = DecodeLe32(first.bytes + kMarkerTimeOffset);
  char when[80];
  if (FormatLocalTime(scanTime, "%A %B %d,%Y @%I:%M%p", when, sizeof when) ==
      0) {
    std::snprintf(when, sizeof when, "an unknown date");
  }
  WriteLine(std::string("Packet last scanned on ") + when);

  // The major byte prints as a signed char promoted to int would in %x
  // (0x80 shows as ffffff80); the minor byte as two hexadecimal digits.
  int major = static_cast<int8_t>(first.bytes[kMarkerVersionOffset + 1]);
  unsigned minor = first.bytes[kMarkerVersionOffset];
  char version[64];
  std::snprintf(version, sizeof version, " by Twinsweep version %x.%02x\n",
                static_cast<unsigned>(major), minor);
  WriteLine(version);
}

void CheckScanMarker(PacketFiles* files, MessageOutput* output,
                     FirstRecord* first) {
  // The packet holds at least three records (checked when it was opened).
  std::memset(first->bytes, 0, sizeof first->bytes);
  ReadBytes(&files->reader, first->bytes, kRecordSize);
  if (!files->keepMode) CopyToOutput(output, first->bytes, kRecordSize);
  if (!HasScanMarker(*first)) return;

  ShowScanMarker(*first);
  uint32_t scannedLength = DecodeLe32(first->bytes + kMarkerLengthOffset);
  if (files->keepMode) {
    SeekReader(&files->reader, scannedLength);
    return;
  }
  WriteLine("Copying already scanned portion to output");
  uint8_t record[kRecordSize];
  while (files->writer.length < scannedLength &&
         ReadBytes(&files->reader, record, kRecordSize) == kRecordSize) {
    CopyToOutput(output, record, kRecordSize);
  }
}

void WriteScanMarker(PacketFiles* files, FirstRecord* first) {
  std::memcpy(first->bytes + kMarkerTagOffset, kTag, sizeof kTag);
  EncodeLe16(first->bytes + kMarkerVersionOffset, kMarkerVersion);
  EncodeLe32(first->bytes + kMarkerLengthOffset,
             static_cast<uint32_t>(files->writer.length));
  EncodeLe32(first->bytes + kMarkerTimeOffset,
             static_cast<uint32_t>(NowSeconds()));
  if (!OverwriteAt(&files->writer, 0, first->bytes, kRecordSize)) {
    FailDiskFull();
  }
}

}  // namespace twinsweep
