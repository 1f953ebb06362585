#include "scanner/scan_marker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "output/output_channel.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "scanner/framing.h"

namespace twinsweep {

namespace {
constexpr uint8_t kTag[4] = {'T', 'w', 's', 0};
// Index entries for the messages whose header records lie in [128, end) of
// the input, framed by their block counts as the message loop frames them:
// header-only records get none, and a netstatus record ends the walk.
void IndexScannedPortion(const PacketFiles& files, MessageOutput* output,
                         uint64_t end, MessageRecord* scratch) {
  if (output->indexes == nullptr) return;
  if (end > files.inputLength) end = files.inputLength;
  uint64_t offset = kRecordSize;
  while (offset < end && end - offset >= kRecordSize) {
    if (ReadAt(files.input, offset, scratch->header, kRecordSize) !=
        static_cast<int64_t>(kRecordSize)) {
      return;
    }
    int32_t blocks = ReadBlockCount(scratch->header);
    uint64_t next =
        offset + static_cast<uint64_t>(blocks > 0 ? blocks : 0) * kRecordSize;
    if (blocks < 1 || (blocks > 254 && next > files.inputLength)) return;
    if (blocks > 1) IndexPassedMessage(output, scratch, offset);
    offset = next;
  }
}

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
                     FirstRecord* first, MessageRecord* scratch) {
  // The packet holds at least three records (checked when it was opened).
  std::memset(first->bytes, 0, sizeof first->bytes);
  ReadBytes(&files->reader, first->bytes, kRecordSize);
  if (!files->keepMode) CopyToOutput(output, first->bytes, kRecordSize);
  if (!HasScanMarker(*first)) return;

  ShowScanMarker(*first);
  uint32_t scannedLength = DecodeLe32(first->bytes + kMarkerLengthOffset);
  if (files->keepMode) {
    IndexScannedPortion(*files, output, scannedLength, scratch);
    SeekReader(&files->reader, scannedLength);
    return;
  }
  WriteLine("Copying already scanned portion to output");
  uint8_t record[kRecordSize];
  while (files->writer.length < scannedLength &&
         ReadBytes(&files->reader, record, kRecordSize) == kRecordSize) {
    CopyToOutput(output, record, kRecordSize);
  }
  IndexScannedPortion(*files, output, files->writer.length, scratch);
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
