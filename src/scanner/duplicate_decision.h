// The duplicate decision. A message is a duplicate when the table holds an
// entry equal to its own in body key, To key and conference, or at least NC
// entries with its body key and To key in other conferences.
//
// Keys are 16 bits, so different messages share them often. An entry
// appended earlier in this run stands for a message that is still in the
// input, so a match with it counts only when that message's keyed bytes
// (prepared body up to its key length, normalised To field) equal the
// candidate's; otherwise the entry is passed over. Entries loaded from the
// tracking file are matched by their keys alone.
#ifndef TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_
#define TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_

#include <cstdint>

#include "crcstore/crc_store.h"
#include "platform/files.h"
#include "qwk/message_record.h"
#include "writer/message_output.h"

namespace twinsweep {

struct DuplicateJudge {
  CrcStore* store = nullptr;
  int16_t nc = 3;
  int16_t dc = -1;   // -1: duplicates are dropped
  FileHandle input;  // read back at the offsets the table's sources hold
  MessageRecord* earlier = nullptr;  // buffer for a message read back
};

// A judged message: its keys and conference, and the length of its body
// that fed the body key.
struct Candidate {
  CrcEntry entry;
  uint16_t keyLength = 0;
  uint64_t inputOffset = 0;
};

bool DecideDuplicate(DuplicateJudge* judge, const Candidate& candidate,
                     const MessageRecord& message);

// New: appended to the table, then emitted. Duplicate: moved to the DC
// conference and emitted, or dropped when DC is -1.
void DisposeMessage(DuplicateJudge* judge, MessageOutput* output,
                    MessageRecord* message, const Candidate& candidate,
                    bool duplicate);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_
