// The duplicate decision. A message is a duplicate when the table holds an
// entry equal to its own in body key, To key and conference, or at least NC
// entries with its body key and To key in other conferences.
//
// Keys are 16 bits, so different messages share them often. An entry whose
// hash is known (scanner/message_hash.h) stands for one text: a match with
// it counts only when the candidate's hash is the same, and is otherwise
// passed over. Every entry appended in this run has its hash, and so have
// those loaded with a hash file that matches the tracking file; the others
// are matched by their keys alone.
#ifndef TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_
#define TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_

#include <cstdint>

#include "crcstore/crc_store.h"
#include "qwk/message_record.h"
#include "writer/message_output.h"

namespace twinsweep {

struct DuplicateJudge {
  CrcStore* store = nullptr;
  int16_t nc = 3;
  int16_t dc = -1;  // -1: duplicates are dropped
};

// A judged message: its keys and conference, and its message hash.
struct Candidate {
  CrcEntry entry;
  uint64_t hash = kUnknownHash;
};

bool DecideDuplicate(const DuplicateJudge& judge, const Candidate& candidate);

// New: appended to the table with its hash, then emitted. Duplicate: moved
// to the DC conference and emitted, or dropped when DC is -1.
void DisposeMessage(DuplicateJudge* judge, MessageOutput* output,
                    MessageRecord* message, const Candidate& candidate,
                    bool duplicate);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_DUPLICATE_DECISION_H_
