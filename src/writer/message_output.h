// Writing kept messages. In remove mode every kept message, header record
// then body, is appended to the new message file, and its header offset
// becomes its offset there. In keep mode no message file is written and the
// header offset stays the message's offset in the packet. With index
// rebuilding on, each message written then gets its index entries.
//
// A write that fails is kept as the output's status, the first failure
// only; every later call does nothing. The scan looks at the status once
// per message and at the end, so a kept message costs no test of its own.
#ifndef TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
#define TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_

#include <cstddef>
#include <string>

#include "output/failure.h"
#include "platform/buffered_file.h"
#include "qwk/message_record.h"

namespace twinsweep {

struct NdxWriter;

struct MessageOutput {
  bool keepMode = false;
  BufferedWriter* newFile = nullptr;  // remove mode only
  std::string newFilePath;            // its name, for the diagnostic
  NdxWriter* indexes = nullptr;       // index rebuilding on
  Status status;                      // the first failure, if any
};

inline bool OutputFailed(const MessageOutput& output) {
  return !output.status.ok();
}

// A write or sync of a file the run writes that failed with error: "Error,
// disk full" (exit code 5) where the file system is out of room (a short
// write, ENOSPC, EDQUOT, EFBIG); any other error has exit code 4 and
// otherLine.
Failure WriteFailure(const std::string& path, int error,
                     const std::string& otherLine);
// The same for the new message file: otherwise "System error occured
// trying to open output work file".
Failure MessageFileFailure(const std::string& path, int error);

// Writes the message out, to the new message file and to the index files.
void EmitMessage(MessageOutput* output, MessageRecord* message);

// Index entries for a message the scanner passed on by itself (too large
// to key), whose header record stands at offset in the file its entries
// point into.
void IndexPassedMessage(MessageOutput* output, MessageRecord* message,
                        uint64_t offset);

// Appends whole records that the scanner copies by itself (the first
// record, copied portions, netstatus remainders, passed-on messages). Remove
// mode only.
void CopyToOutput(MessageOutput* output, const void* data, size_t n);

}  // namespace twinsweep

#endif  // TWINSWEEP_WRITER_MESSAGE_OUTPUT_H_
