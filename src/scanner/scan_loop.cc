#include "scanner/scan_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "output/output_channel.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "scanner/door_message.h"
#include "scanner/message_hash.h"
#include "scanner/message_keys.h"
#include "scanner/packet_files.h"

namespace twinsweep {

namespace {

void ShowProgress(Scan* scan) {
  int64_t now = NowSeconds();
  if (now <= scan->lastProgressTime) return;
  // 64-bit: a 32-bit product wraps above 42 MB.
  uint64_t percent =
      (scan->message->headerOffset + kRecordSize) * 100 / scan->inputLength;
  char line[32];
  std::snprintf(line, sizeof line, "%" PRIu64 "%% complete\r", percent);
  WriteText(line);
  scan->lastProgressTime = NowSeconds();
}

// Passes on `records` records after the header (see PassWholeRecords).
void PassRecords(Scan* scan, uint64_t records) {
  PassWholeRecords(scan->output, scan->input, records);
}

// Copies every whole record from here to the end of the input.
void PassRemainder(Scan* scan) { PassRecords(scan, UINT64_MAX / kRecordSize); }

// The records just copied after a netstatus record, from oldStart in the
// input to where the reader stands, now from newStart in the new file.
void MapRemainder(Scan* scan, uint64_t oldStart, uint64_t newStart) {
  if (scan->output->map == nullptr) return;
  Remainder remainder;
  remainder.oldStart = oldStart;
  remainder.oldEnd = ReaderPosition(*scan->input);
  remainder.newStart = newStart;
  remainder.source = scan->inputFile;
  remainder.sourceStart = oldStart;
  remainder.sourcePath = std::string(scan->inputPath);
  // A map holds room for every remainder a run makes.
  AddRemainder(scan->output->map, remainder);
}

}  // namespace

Scan MakeScan(const ScanSettings& settings, const ScanInput& input,
              CrcStore* store, MessageOutput* output, MessageRecord* message) {
  Scan scan;
  scan.settings = settings;
  scan.input = input.reader;
  scan.inputLength = input.length;
  scan.inputFile = input.file;
  scan.inputPath = input.path;
  scan.output = output;
  scan.message = message;
  scan.judge.store = store;
  scan.judge.nc = settings.nc;
  scan.judge.dc = settings.dc;
  return scan;
}

namespace {

Status ScanInPlace(Scan* scan) {
  MessageRecord* message = scan->message;
  BufferedReader* input = scan->input;
  const bool keepMode = scan->settings.keepMode;
  for (;;) {
    // A write that failed, or a stop signal, ends the scan; checked once
    // per record.
    if (OutputFailed(*scan->output)) return scan->output->status;
    if (StopSignal() != 0) return StopFailure(StopSignal(), false);
    if (EnsureBytes(input, kRecordSize) < kRecordSize) return Status();
    UseBytesInPlace(message, ReaderData(*input));
    message->headerOffset = ReaderPosition(*input);
    ShowProgress(scan);
    NormaliseConference(message->header, scan->settings.control);

    const int32_t blocks = ReadBlockCount(message->header);
    const RecordKind kind =
        ClassifyRecord(blocks, message->headerOffset, scan->inputLength);
    if (kind != RecordKind::kMessage) SkipBytes(input, kRecordSize);
    switch (kind) {
      case RecordKind::kNetstatus:
        if (keepMode) {
          WriteLine("Netstatus found. Stopping scan.");
        } else {
          WriteLine("Netstatus found. Copying remainder of file to output.");
          MapCopiedHeader(scan->output, message->headerOffset, message->header);
          PassToOutput(scan->output, message->header, kRecordSize);
          const uint64_t newStart = scan->output->newFile->length;
          PassRemainder(scan);
          MapRemainder(scan, message->headerOffset + kRecordSize, newStart);
          // A remainder cut short must not be taken for the whole.
          if (OutputFailed(*scan->output)) return scan->output->status;
          if (StopSignal() != 0) return StopFailure(StopSignal(), false);
        }
        return scan->output->status;
      case RecordKind::kHeaderOnly:
        // Nothing to key: passed on as it stands.
        if (!keepMode) {
          MapCopiedHeader(scan->output, message->headerOffset, message->header);
          PassToOutput(scan->output, message->header, kRecordSize);
        }
        continue;
      case RecordKind::kOversize: {
        WriteLine("/nMessage too large to compute CRC on. Copying to output.");
        uint64_t offset = message->headerOffset;
        if (!keepMode) {
          offset = scan->output->newFile->length;
          MapCopiedHeader(scan->output, message->headerOffset, message->header);
          PassToOutput(scan->output, message->header, kRecordSize);
        }
        // Readers that work from the index would otherwise hide it.
        IndexPassedMessage(scan->output, message, offset);
        PassRecords(scan, static_cast<uint64_t>(blocks - 1));
        continue;
      }
      case RecordKind::kMessage:
        break;
    }

    message->bodyLength =
        static_cast<uint16_t>(static_cast<size_t>(blocks - 1) * kRecordSize);
    const size_t size = kRecordSize + message->bodyLength;
    // The whole message in the buffer: filling it again moves the header
    // record, conference and all, with the rest.
    const size_t got = EnsureBytes(input, size);
    if (got == size) {
      UseBytesInPlace(message, ReaderData(*input));
    } else {
      // The input ended inside the body: the message keeps its declared
      // length, the missing part blank.
      UseOwnStorage(message);
      const size_t bodyGot = got - kRecordSize;
      std::memcpy(message->header, ReaderData(*input), kRecordSize);
      std::memcpy(message->body, ReaderData(*input) + kRecordSize, bodyGot);
      std::memset(message->body + bodyGot, ' ', message->bodyLength - bodyGot);
    }
    SkipBytes(input, got);

    if (IsDoorMessage(message->header, scan->settings.doorName)) {
      EmitMessage(scan->output, message);
      ++scan->counters.messagesChecked;
      continue;
    }

    Candidate candidate;
    // The preparation puts a 0 after the body, which in the buffer is the
    // next record's first byte.
    uint8_t* const after = message->body + message->bodyLength;
    const uint8_t afterByte = *after;
    const uint16_t keyLength = PrepareBody(message);
    NormaliseTo(message);
    const MessageKeys keys = MessageKeysOf(*message, keyLength);
    *after = afterByte;
    candidate.entry.toCrc = keys.toCrc;
    candidate.entry.bodyCrc = keys.bodyCrc;
    candidate.entry.conference =
        DecodeLe16(message->header + kConferenceOffset);
    candidate.hash = keys.hash;
    bool duplicate = DecideDuplicate(scan->judge, candidate);
    if (duplicate) ++scan->counters.duplicatesFound;
    DisposeMessage(&scan->judge, scan->output, message, candidate, duplicate);
    ++scan->counters.messagesChecked;
  }
}

}  // namespace

Status ScanMessages(Scan* scan) {
  // Messages are judged and written where they stand in the input's
  // buffer, which is written out before it is filled again.
  BufferedReader* input = scan->input;
  MessageOutput* output = scan->output;
  if (!scan->settings.keepMode) input->writesFromBuffer = output->newFile;
  Status status = ScanInPlace(scan);
  // Nothing the writer holds points into the input's buffer, and the
  // message its own storage again, whatever comes next.
  if (input->writesFromBuffer != nullptr) {
    if (!FlushWriter(output->newFile) && status.ok()) {
      output->status =
          MessageFileFailure(output->newFilePath, output->newFile->error);
      status = output->status;
    }
    input->writesFromBuffer = nullptr;
  }
  UseOwnStorage(scan->message);
  // A read that failed ended the scan as the end of the packet would: the
  // rest of the packet must not be taken for scanned, or dropped.
  if (status.ok() && input->failed) {
    status = PacketReadFailure(std::string(scan->inputPath), input->error);
  }
  return status;
}

}  // namespace twinsweep
