// Writing kept messages. In remove mode every kept message, header record
// then body, is appended to the new message file, and its header offset
// becomes its offset there. In keep mode no message file is written and the
// header offset stays the message's offset in the packet. With index
// rebuilding on, each message written then gets its index entries.
//
// A write that fails is kept as the output's status, the first failure
// only; every later call does nothing. The scan looks at the status once
// per message and at the end, so a kept message costs no test of its own.
//
// In remove mode, when the packet has companion files to rewrite, the
// offset map (writer/offset_map.h) learns where each header record went:
// EmitMessage adds the messages it writes, and the scanner adds the header
// records it copies by itself (MapCopiedHeader) before it copies them.
#ifndef TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
#define TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_

#include <cstddef>
#include <string>

#include "output/failure.h"
#include "platform/buffered_file.h"
#include "qwk/message_record.h"
#include "writer/offset_map.h"

namespace twinsweep {

struct NdxWriter;

struct MessageOutput {
  bool keepMode = false;
  BufferedWriter* newFile = nullptr;  // remove mode only
  std::string newFilePath;            // its name, for the diagnostic
  NdxWriter* indexes = nullptr;       // index rebuilding on
  OffsetMap* map = nullptr;           // remove mode with companion files
  Status status;                      // the first failure, if any
};

inline bool OutputFailed(const MessageOutput& output) {
  return !output.status.ok();
}

// A write or sync of the new message file that failed (output/failure.h:
// WriteFailure): otherwise "System error occured
// trying to open output work file".
Failure MessageFileFailure(const std::string& path, int error);

// Writes the message out, to the new message file and to the index files.
// A message held in place (MessageRecord::inPlace) is written from there.
void EmitMessage(MessageOutput* output, MessageRecord* message);

// Index entries for a message the scanner passed on by itself (too large
// to key), whose header record stands at offset in the file its entries
// point into.
void IndexPassedMessage(MessageOutput* output, MessageRecord* message,
                        uint64_t offset);

// The header record at oldOffset in the input, about to be appended by
// CopyToOutput as it stands in header: its entry in the offset map, when
// there is one.
inline void MapCopiedHeader(MessageOutput* output, uint64_t oldOffset,
                            const uint8_t* header) {
  if (output->map == nullptr) return;
  AddHeaderRecord(output->map, oldOffset, output->newFile->length,
                  DecodeLe16(header + kConferenceOffset));
}

// Appends whole records that the scanner copies by itself (the first
// record, copied portions, netstatus remainders, passed-on messages). Remove
// mode only.
void CopyToOutput(MessageOutput* output, const void* data, size_t n);
// The same for records in the input's buffer, written from there
// (platform/buffered_file.h: WriteBytesInPlace).
void PassToOutput(MessageOutput* output, const void* data, size_t n);
// Passes on up to `records` whole records from the input, as far as it
// holds them (a last piece of a record is skipped), written from the
// input's buffer in remove mode (its writesFromBuffer naming the new
// file's writer). Stops early on a write failure or a stop signal.
void PassWholeRecords(MessageOutput* output, BufferedReader* input,
                      uint64_t records);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
