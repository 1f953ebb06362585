#include "scanner/duplicate_decision.h"

#include "platform/bytes.h"

namespace twinsweep {

bool DecideDuplicate(const DuplicateJudge& judge, const Candidate& candidate) {
  const CrcStore& store = *judge.store;
  int16_t sameAddresseeCount = 0;
  uint16_t start = 0;
  for (;;) {
    FindResult match = FindFrom(store, candidate.entry.bodyCrc, start);
    if (!match.found) return false;
    start = static_cast<uint16_t>(match.index + 1);
    CrcEntry entry = EntryAt(store, match.index);
    if (entry.toCrc != candidate.entry.toCrc) continue;
    // Another text that shares both keys.
    const uint64_t hash = HashAt(store, match.index);
    if (hash != kUnknownHash && hash != candidate.hash) continue;
    if (entry.conference == candidate.entry.conference) return true;
    ++sameAddresseeCount;
    if (sameAddresseeCount >= judge.nc) return true;
  }
}

void DisposeMessage(DuplicateJudge* judge, MessageOutput* output,
                    MessageRecord* message, const Candidate& candidate,
                    bool duplicate) {
  if (!duplicate) {
    Append(judge->store, candidate.entry, candidate.hash);
    EmitMessage(output, message);
    return;
  }
  if (judge->dc == -1) return;
  EncodeLe16(message->header + kConferenceOffset,
             static_cast<uint16_t>(judge->dc));
  EmitMessage(output, message);
}

}  // namespace twinsweep
