// The message loop: frames each message by its block count, passes special
// records on, and disposes of every message it judges.
//
// Block counts: 2 to 188 are normal messages (1 to 187 body records); 189 and
// more whose records lie within the input are passed on unkeyed (189 to 254
// also when the input ends inside them, copied as far as it goes); 1 is a
// header-only record, passed on silently; anything else (0, negative, blank,
// unreadable, or a count above 254 that runs past the end of the input) is a
// netstatus record, which ends the scan.
#ifndef TWINSWEEP_SCANNER_SCAN_LOOP_H_
#define TWINSWEEP_SCANNER_SCAN_LOOP_H_

#include <cstdint>
#include <string_view>

#include "platform/buffered_file.h"
#include "scanner/control_file.h"
#include "scanner/duplicate_decision.h"
#include "scanner/message_record.h"
#include "writer/message_output.h"

namespace twinsweep {

struct ScanCounters {
  uint32_t messagesChecked = 0;
  uint32_t duplicatesFound = 0;
};

struct Scan {
  bool keepMode = false;
  std::string_view doorName;
  const ControlFile* control = nullptr;  // conference list, may be null
  BufferedReader* input = nullptr;
  uint64_t inputLength = 0;
  MessageOutput* output = nullptr;
  MessageRecord* message = nullptr;
  DuplicateJudge* judge = nullptr;
  ScanCounters counters;
  int64_t lastProgressTime = 0;
};

// Runs from the input's position to the end of the input or a netstatus
// record.
void ScanMessages(Scan* scan);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_SCAN_LOOP_H_
