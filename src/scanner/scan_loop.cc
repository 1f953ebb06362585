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

// Passes on `records` records after the header, copying them in remove
// mode, as far as the input holds them.
void PassRecords(Scan* scan, uint64_t records) {
  uint8_t* chunk = scan->message->body;
  constexpr uint64_t kChunkRecords = kMaxBodyRecords;
  while (records > 0 && !OutputFailed(*scan->output) && StopSignal() == 0) {
    uint64_t want = records < kChunkRecords ? records : kChunkRecords;
    size_t bytes = static_cast<size_t>(want * kRecordSize);
    size_t got = ReadBytes(scan->input, chunk, bytes);
    size_t whole = got / kRecordSize * kRecordSize;
    if (!scan->settings.keepMode && whole > 0) {
      CopyToOutput(scan->output, chunk, whole);
    }
    if (got < bytes) return;
    records -= want;
  }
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

Status ScanMessages(Scan* scan) {
  MessageRecord* message = scan->message;
  const bool keepMode = scan->settings.keepMode;
  for (;;) {
    // A write that failed, or a stop signal, ends the scan; checked once
    // per record.
    if (OutputFailed(*scan->output)) return scan->output->status;
    if (StopSignal() != 0) return StopFailure(StopSignal(), false);
    if (ReadBytes(scan->input, message->header, kRecordSize) < kRecordSize) {
      return Status();
    }
    message->headerOffset = ReaderPosition(*scan->input) - kRecordSize;
    ShowProgress(scan);
    NormaliseConference(message->header, scan->settings.control);

    const int32_t blocks = ReadBlockCount(message->header);
    switch (ClassifyRecord(blocks, message->headerOffset, scan->inputLength)) {
      case RecordKind::kNetstatus:
        if (keepMode) {
          WriteLine("Netstatus found. Stopping scan.");
        } else {
          WriteLine("Netstatus found. Copying remainder of file to output.");
          MapCopiedHeader(scan->output, message->headerOffset, message->header);
          CopyToOutput(scan->output, message->header, kRecordSize);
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
          CopyToOutput(scan->output, message->header, kRecordSize);
        }
        continue;
      case RecordKind::kOversize: {
        WriteLine("/nMessage too large to compute CRC on. Copying to output.");
        uint64_t offset = message->headerOffset;
        if (!keepMode) {
          offset = scan->output->newFile->length;
          MapCopiedHeader(scan->output, message->headerOffset, message->header);
          CopyToOutput(scan->output, message->header, kRecordSize);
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
    size_t got = ReadBytes(scan->input, message->body, message->bodyLength);
    if (got < message->bodyLength) {
      // The input ended inside the body: the message keeps its declared
      // length, the missing part blank.
      std::memset(message->body + got, ' ', message->bodyLength - got);
    }

    if (IsDoorMessage(message->header, scan->settings.doorName)) {
      EmitMessage(scan->output, message);
      ++scan->counters.messagesChecked;
      continue;
    }

    Candidate candidate;
    const uint16_t keyLength = PrepareBody(message);
    NormaliseTo(message);
    const MessageKeys keys = MessageKeysOf(*message, keyLength);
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

}  // namespace twinsweep
