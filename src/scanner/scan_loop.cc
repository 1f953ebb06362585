#include "scanner/scan_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "output/output_channel.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "scanner/framing.h"
#include "scanner/message_keys.h"
#include "scanner/special_messages.h"

namespace twinsweep {

namespace {

constexpr int32_t kMaxPassedBlocks = 254;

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
  while (records > 0) {
    uint64_t want = records < kChunkRecords ? records : kChunkRecords;
    size_t bytes = static_cast<size_t>(want * kRecordSize);
    size_t got = ReadBytes(scan->input, chunk, bytes);
    size_t whole = got / kRecordSize * kRecordSize;
    if (!scan->keepMode && whole > 0) CopyToOutput(scan->output, chunk, whole);
    if (got < bytes) return;
    records -= want;
  }
}

// Copies every whole record from here to the end of the input.
void PassRemainder(Scan* scan) { PassRecords(scan, UINT64_MAX / kRecordSize); }

}  // namespace

void ScanMessages(Scan* scan) {
  MessageRecord* message = scan->message;
  for (;;) {
    if (ReadBytes(scan->input, message->header, kRecordSize) < kRecordSize) {
      return;
    }
    message->headerOffset = ReaderPosition(*scan->input) - kRecordSize;
    ShowProgress(scan);
    NormaliseConference(message->header, scan->control);

    int32_t blocks = ReadBlockCount(message->header);
    uint64_t end = message->headerOffset +
                   static_cast<uint64_t>(blocks > 0 ? blocks : 0) * kRecordSize;
    bool passedWhole = blocks > kMaxPassedBlocks && end <= scan->inputLength;
    if (blocks < 1 || (blocks > kMaxPassedBlocks && !passedWhole)) {
      if (scan->keepMode) {
        WriteLine("Netstatus found. Stopping scan.");
      } else {
        WriteLine("Netstatus found. Copying remainder of file to output.");
        CopyToOutput(scan->output, message->header, kRecordSize);
        PassRemainder(scan);
      }
      return;
    }
    if (blocks == 1) {
      // A header-only record (a vote, say): nothing to key, passed on.
      if (!scan->keepMode) {
        CopyToOutput(scan->output, message->header, kRecordSize);
      }
      continue;
    }
    int32_t bodyRecords = blocks - 1;
    if (bodyRecords > kMaxBodyRecords) {
      WriteLine("/nMessage too large to compute CRC on. Copying to output.");
      uint64_t offset = message->headerOffset;
      if (!scan->keepMode) {
        offset = scan->output->newFile->length;
        CopyToOutput(scan->output, message->header, kRecordSize);
      }
      // Readers that work from the index would otherwise hide it.
      IndexPassedMessage(scan->output, message, offset);
      PassRecords(scan, static_cast<uint64_t>(bodyRecords));
      continue;
    }

    message->bodyLength =
        static_cast<uint16_t>(static_cast<size_t>(bodyRecords) * kRecordSize);
    size_t got = ReadBytes(scan->input, message->body, message->bodyLength);
    if (got < message->bodyLength) {
      // The input ended inside the body: the message keeps its declared
      // length, the missing part blank.
      std::memset(message->body + got, ' ', message->bodyLength - got);
    }

    if (IsDoorMessage(message->header, scan->doorName)) {
      EmitMessage(scan->output, message);
      ++scan->counters.messagesChecked;
      continue;
    }

    Candidate candidate;
    candidate.keyLength = PrepareBody(message);
    candidate.entry.toCrc = ToKey(message);
    candidate.entry.bodyCrc = BodyKeyOf(*message, candidate.keyLength);
    candidate.entry.conference =
        DecodeLe16(message->header + kConferenceOffset);
    candidate.inputOffset = message->headerOffset;
    bool duplicate = DecideDuplicate(scan->judge, candidate, *message);
    if (duplicate) ++scan->counters.duplicatesFound;
    DisposeMessage(scan->judge, scan->output, message, candidate, duplicate);
    ++scan->counters.messagesChecked;
  }
}

}  // namespace twinsweep
