#include "scanner/scan_marker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "output/output_channel.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace twinsweep {

namespace {

// The part scanned before, [128, end) of the input, framed by its block
// counts as the message loop frames records: its messages get their index
// entries (header-only records get none), and in remove mode, where the
// part stands unchanged at the same offsets in the new file, each header
// record gets its entry in the offset map with its conference word as it
// stands. A netstatus record ends the walk; the records after it were
// copied as a remainder, which does not move.
void WalkScannedPortion(const PacketFiles& files, MessageOutput* output,
                        uint64_t end, MessageRecord* scratch) {
  OffsetMap* map = files.keepMode ? nullptr : output->map;
  if (output->indexes == nullptr && map == nullptr) return;
  if (end > files.inputLength) end = files.inputLength;
  UseOwnStorage(scratch);
  uint64_t offset = kRecordSize;
  while (offset < end && end - offset >= kRecordSize) {
    if (ReadAt(files.input, offset, scratch->header, kRecordSize) !=
        static_cast<int64_t>(kRecordSize)) {
      return;
    }
    if (map != nullptr) {
      AddHeaderRecord(map, offset, offset,
                      DecodeLe16(scratch->header + kConferenceOffset));
    }
    const int32_t blocks = ReadBlockCount(scratch->header);
    const RecordKind kind = ClassifyRecord(blocks, offset, files.inputLength);
    if (kind == RecordKind::kNetstatus) {
      if (map != nullptr) {
        Remainder remainder;
        remainder.oldStart = offset + kRecordSize;
        remainder.oldEnd = end;
        remainder.newStart = remainder.oldStart;
        remainder.source = files.input;
        remainder.sourceStart = remainder.oldStart;
        remainder.sourcePath = files.inputPath;
        AddRemainder(map, remainder);
      }
      return;
    }
    if (kind != RecordKind::kHeaderOnly) {
      IndexPassedMessage(output, scratch, offset);
    }
    offset += static_cast<uint64_t>(blocks) * kRecordSize;
  }
}

}  // namespace

void ShowScanMarker(const FirstRecord& first) {
  const ScanMarker marker = ReadScanMarker(first);
  char when[80];
  if (FormatLocalTime(marker.scanTime, "%A %B %d,%Y @%I:%M%p", when,
                      sizeof when) == 0) {
    std::snprintf(when, sizeof when, "an unknown date");
  }
  WriteLine(std::string("Packet last scanned on ") + when);

  // The major byte prints as a signed char promoted to int would in %x
  // (0x80 shows as ffffff80); the minor byte as two hexadecimal digits.
  const int major = static_cast<int8_t>(marker.version >> 8);
  const unsigned minor = marker.version & 0xFFu;
  char version[64];
  std::snprintf(version, sizeof version, " by Twinsweep version %x.%02x\n",
                static_cast<unsigned>(major), minor);
  WriteLine(version);
}

Status CheckScanMarker(PacketFiles* files, MessageOutput* output,
                       FirstRecord* first, MessageRecord* scratch) {
  // The packet holds at least three records (checked when it was opened).
  std::memset(first->bytes, 0, sizeof first->bytes);
  ReadBytes(&files->reader, first->bytes, kRecordSize);
  if (!files->keepMode) CopyToOutput(output, first->bytes, kRecordSize);
  if (!HasScanMarker(*first)) return output->status;

  ShowScanMarker(*first);
  const uint32_t scannedLength = ReadScanMarker(*first).scannedLength;
  if (files->keepMode) {
    WalkScannedPortion(*files, output, scannedLength, scratch);
    SeekReader(&files->reader, scannedLength);
    return output->status;
  }
  WriteLine("Copying already scanned portion to output");
  // The records up to and with the one the marked length ends in, written
  // from the input's buffer.
  const uint64_t records =
      scannedLength > files->writer.length
          ? (scannedLength - files->writer.length + kRecordSize - 1) /
                kRecordSize
          : 0;
  files->reader.writesFromBuffer = &files->writer;
  PassWholeRecords(output, &files->reader, records);
  if (StopSignal() != 0) return StopFailure(StopSignal(), false);
  WalkScannedPortion(*files, output, files->writer.length, scratch);
  return output->status;
}

Status WriteScanMarker(PacketFiles* files, FirstRecord* first) {
  PutScanMarker(first, static_cast<uint32_t>(NowSeconds()),
                static_cast<uint32_t>(files->writer.length));
  if (!OverwriteAt(&files->writer, 0, first->bytes, kRecordSize)) {
    return MessageFileFailure(files->tempName, files->writer.error);
  }
  return Status();
}

}  // namespace twinsweep
