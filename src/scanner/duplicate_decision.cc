#include "scanner/duplicate_decision.h"

#include <cstring>

#include "platform/bytes.h"
#include "scanner/message_keys.h"

namespace twinsweep {

namespace {

// Reads the message behind an entry of this run back from the input and
// prepares it as the key computation did. False when it cannot be read as
// the normal message it was.
bool ReadBack(DuplicateJudge* judge, uint64_t offset, uint16_t* keyLength) {
  MessageRecord* earlier = judge->earlier;
  // The header and the start of the body in one read; most bodies end
  // within it, longer ones are read on.
  constexpr size_t kFirstBodyPart = 4096 - kRecordSize;
  int64_t got = ReadAtGathered(judge->input, offset, earlier->header,
                               kRecordSize, earlier->body, kFirstBodyPart);
  if (got < static_cast<int64_t>(kRecordSize)) return false;
  const int32_t blocks = ReadBlockCount(earlier->header);
  if (ClassifyRecord(blocks, offset, UINT64_MAX) != RecordKind::kMessage) {
    return false;
  }
  const size_t bodyLength = static_cast<size_t>(blocks - 1) * kRecordSize;
  earlier->bodyLength = static_cast<uint16_t>(bodyLength);
  size_t have = static_cast<size_t>(got) - kRecordSize;
  if (have == kFirstBodyPart && bodyLength > have) {
    int64_t more = ReadAt(judge->input, offset + kRecordSize + have,
                          earlier->body + have, bodyLength - have);
    if (more < 0) return false;
    have += static_cast<size_t>(more);
  }
  if (have < bodyLength) {
    std::memset(earlier->body + have, ' ', bodyLength - have);
  }
  *keyLength = PrepareBody(earlier);
  NormaliseTo(earlier);
  return true;
}

// Whether the message behind table entry `index` is the candidate itself.
bool SameMessage(DuplicateJudge* judge, uint16_t index,
                 const Candidate& candidate, const MessageRecord& message) {
  uint64_t source = SourceAt(*judge->store, index);
  if (source == kLoadedEntry) return true;
  uint16_t earlierLength = 0;
  // Should the input no longer hold it, the keys are all there is to go by.
  if (!ReadBack(judge, source, &earlierLength)) return true;
  const MessageRecord& earlier = *judge->earlier;
  return SameKeyedBytes(message.header + kToOffset, kToSize,
                        message.header[kFromOffset], earlier.header + kToOffset,
                        kToSize, earlier.header[kFromOffset]) &&
         SameKeyedBytes(message.body, candidate.keyLength,
                        message.body[candidate.keyLength], earlier.body,
                        earlierLength, earlier.body[earlierLength]);
}

}  // namespace

bool DecideDuplicate(DuplicateJudge* judge, const Candidate& candidate,
                     const MessageRecord& message) {
  const CrcStore& store = *judge->store;
  int16_t sameAddresseeCount = 0;
  uint16_t start = 0;
  for (;;) {
    FindResult match = FindFrom(store, candidate.entry.bodyCrc, start);
    if (!match.found) return false;
    start = static_cast<uint16_t>(match.index + 1);
    CrcEntry entry = EntryAt(store, match.index);
    if (entry.toCrc != candidate.entry.toCrc) continue;
    if (!SameMessage(judge, match.index, candidate, message)) continue;
    if (entry.conference == candidate.entry.conference) return true;
    ++sameAddresseeCount;
    if (sameAddresseeCount >= judge->nc) return true;
  }
}

void DisposeMessage(DuplicateJudge* judge, MessageOutput* output,
                    MessageRecord* message, const Candidate& candidate,
                    bool duplicate) {
  if (!duplicate) {
    Append(judge->store, candidate.entry, candidate.inputOffset);
    EmitMessage(output, message);
    return;
  }
  if (judge->dc == -1) return;
  EncodeLe16(message->header + kConferenceOffset,
             static_cast<uint16_t>(judge->dc));
  EmitMessage(output, message);
}

}  // namespace twinsweep
