#include "scanner/duplicate_decision.h"

#include "platform/bytes.h"

namespace twinsweep {

bool DecideDuplicate(const DuplicateJudge& judge, const Candidate& candidate) {
  const CrcStore& store = *judge.store;
  int16_t sameAddresseeCount = 0;
  // The entries with the body key, oldest first, as a scan of the table
  // from its start would meet them.
  for (uint16_t i = FirstWithKey(store, candidate.entry.bodyCrc);
       i != store.count; i = NextWithKey(store, i)) {
    CrcEntry entry = EntryAt(store, i);
    if (entry.toCrc != candidate.entry.toCrc) continue;
    // Another text that shares both keys.
    const uint64_t hash = HashAt(store, i);
    if (hash != kUnknownHash && hash != candidate.hash) continue;
    if (entry.conference == candidate.entry.conference) return true;
    ++sameAddresseeCount;
    if (sameAddresseeCount >= judge.nc) return true;
  }
  return false;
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
