// Writing kept messages. In remove mode every kept message, header record
// then body, is appended to the new message file, and its header offset
// becomes its offset there. In keep mode no message file is written and the
// header offset stays the message's offset in the packet. With index
// rebuilding on, each message written then gets its index entries.
#ifndef TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
#define TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_

#include <cstddef>

#include "platform/buffered_file.h"
#include "scanner/message_record.h"

namespace twinsweep {

struct NdxWriter;

struct MessageOutput {
  bool keepMode = false;
  BufferedWriter* newFile = nullptr;  // remove mode only
  NdxWriter* indexes = nullptr;       // index rebuilding on
};

// Writes the message out. A short write ends the run with "Error, disk full"
// and exit code 5.
void EmitMessage(MessageOutput* output, MessageRecord* message);

// Index entries for a message the scanner passed on by itself (too large
// to key), whose header record stands at offset in the file its entries
// point into.
void IndexPassedMessage(MessageOutput* output, MessageRecord* message,
                        uint64_t offset);

// Appends whole records that the scanner copies by itself (the first
// record, copied portions, netstatus remainders, passed-on messages). Remove
// mode only. A short write ends the run as in EmitMessage.
void CopyToOutput(MessageOutput* output, const void* data, size_t n);

// Ends the run with "Error, disk full" and exit code 5.
[[noreturn]] void FailDiskFull();

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
