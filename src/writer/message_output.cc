#include "writer/message_output.h"

#include "output/output_channel.h"
#include "writer/ndx_writer.h"

namespace twinsweep {

void FailDiskFull() { Fail(ExitCode::kDiskFull, "Error, disk full"); }

void EmitMessage(MessageOutput* output, MessageRecord* message) {
  if (!output->keepMode) {
    message->headerOffset = output->newFile->length;
    if (!WriteBytes(output->newFile, message->header, kRecordSize) ||
        !WriteBytes(output->newFile, message->body, message->bodyLength)) {
      FailDiskFull();
    }
  }
  if (output->indexes != nullptr) AddIndexEntries(output->indexes, *message);
}

void IndexPassedMessage(MessageOutput* output, MessageRecord* message,
                        uint64_t offset) {
  if (output->indexes == nullptr) return;
  message->headerOffset = offset;
  AddIndexEntries(output->indexes, *message);
}

void CopyToOutput(MessageOutput* output, const void* data, size_t n) {
  if (!WriteBytes(output->newFile, data, n)) FailDiskFull();
}

}  // namespace twinsweep
