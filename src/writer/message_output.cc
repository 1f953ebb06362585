/*
 * Sends kept messages and copied records to the new message file, and index entries to the index
 * writer. EmitMessage fixes a message's new header offset before writing, since the offset map and
 * the index entries both depend on it. PassWholeRecords moves runs of records from the reader's
 * buffer through PassToOutput.
 */
#include "writer/message_output.h"

#include "platform/signals.h"
#include "writer/ndx_writer.h"

namespace twinsweep {

namespace {

void NoteWriteFailure(MessageOutput* output) {
  output->status =
      MessageFileFailure(output->newFilePath, output->newFile->error);
}

void AddEntries(MessageOutput* output, const MessageRecord& message) {
  Status added = AddIndexEntries(output->indexes, message);
  // Assigned only on failure; the callers have already tested the status, so an earlier failure is
  // never overwritten.
  if (!added.ok()) output->status = added;
}

}  // namespace

Failure MessageFileFailure(const std::string& path, int error) {
  return WriteFailure(path, error,
                      "System error occured trying to open output work file");
}

void EmitMessage(MessageOutput* output, MessageRecord* message) {
  if (OutputFailed(*output)) return;
  if (!output->keepMode) {
    // Saved first, because the next line overwrites the offset that the map needs as its key.
    const uint64_t oldOffset = message->headerOffset;
    // The length before the write is where the header record will land: with 128-byte records, a
    // message with a 256-byte body written at 1280 puts the next header at 1664.
    message->headerOffset = output->newFile->length;
    if (output->map != nullptr) {
      AddHeaderRecord(output->map, oldOffset, message->headerOffset,
                      DecodeLe16(message->header + kConferenceOffset));
    }
    // A message held where it was read is written from there, header
    // record and body in one piece.
    const bool written =
        message->inPlace && message->body == message->header + kRecordSize
            ? WriteBytesInPlace(output->newFile, message->header,
                                kRecordSize + message->bodyLength)
            : WriteBytes(output->newFile, message->header, kRecordSize) &&
                  WriteBytes(output->newFile, message->body,
                             message->bodyLength);
    if (!written) {
      NoteWriteFailure(output);
      return;
    }
  }
  // Reached in remove mode only after a complete write, so no entry is added for a message whose
  // write failed.
  if (output->indexes != nullptr) AddEntries(output, *message);
}

void IndexPassedMessage(MessageOutput* output, MessageRecord* message,
                        uint64_t offset) {
  if (output->indexes == nullptr || OutputFailed(*output)) return;
  // AddIndexEntries takes the offset from the message, so the caller's record is changed.
  message->headerOffset = offset;
  AddEntries(output, *message);
}

void CopyToOutput(MessageOutput* output, const void* data, size_t n) {
  if (OutputFailed(*output)) return;
  if (!WriteBytes(output->newFile, data, n)) NoteWriteFailure(output);
}

void PassToOutput(MessageOutput* output, const void* data, size_t n) {
  if (OutputFailed(*output)) return;
  if (!WriteBytesInPlace(output->newFile, data, n)) NoteWriteFailure(output);
}

void PassWholeRecords(MessageOutput* output, BufferedReader* input,
                      uint64_t records) {
  // Tested once per buffer load, not once per record.
  while (records > 0 && !OutputFailed(*output) && StopSignal() == 0) {
    const size_t got = EnsureBytes(input, kRecordSize);
    if (got < kRecordSize) {
      SkipBytes(input, got);
      return;
    }
    // Every whole record the buffer holds, up to the count.
    uint64_t take = HeldBytes(*input) / kRecordSize;
    if (take > records) take = records;
    // With 128-byte records, 1000 held bytes give 7 records, 896 bytes; the other 104 stay for the
    // next round.
    const size_t bytes = static_cast<size_t>(take * kRecordSize);
    if (!output->keepMode) PassToOutput(output, ReaderData(*input), bytes);
    // Must follow the write, which reads from these buffered bytes. In keep mode the records are
    // only skipped.
    SkipBytes(input, bytes);
    records -= take;
  }
}

}  // namespace twinsweep
