#include "writer/message_output.h"

#include "output/output_channel.h"

namespace twinsweep {

void FailDiskFull() { Fail(ExitCode::kDiskFull, "Error, disk full"); }

void EmitMessage(MessageOutput* output, MessageRecord* message) {
  if (output->keepMode) return;
  message->headerOffset = output->newFile->length;
  if (!WriteBytes(output->newFile, message->header, kRecordSize) ||
      !WriteBytes(output->newFile, message->body, message->bodyLength)) {
    FailDiskFull();
  }
}

void CopyToOutput(MessageOutput* output, const void* data, size_t n) {
  if (!WriteBytes(output->newFile, data, n)) FailDiskFull();
}

}  // namespace twinsweep
