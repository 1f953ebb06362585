#include "writer/offset_map.h"

#include <utility>

#include "qwk/header_record.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr const char* kReadMapAction = "cannot read offset map";
constexpr const char* kReadRecordAction = "cannot read copied record";

// A failure of the work file while the map is filled.
Failure WorkFileFailure(const std::string& path, const char* action,
                        int error) {
  Failure failure = WriteFailure(
      path, error, "System error occured trying to create " + FileNameOf(path));
  failure.action = action;
  return failure;
}

uint32_t OldOffsetAt(const uint8_t* entries, size_t index) {
  return DecodeLe32(entries + index * kOffsetMapEntrySize);
}

void DecodeRecord(const uint8_t* entry, MappedRecord* out) {
  out->newOffset = DecodeLe32(entry + 4);
  out->conference = DecodeLe16(entry + 8);
}

// Entries [0, n) of the buffer, in rising order of old offsets. Sections
// that come in order mostly want the entry at the cursor (where the last
// look-up ended) or one of the next few, so those are tried first.
LookUp FindInBuffer(OffsetMap* map, size_t n, uint32_t oldOffset,
                    MappedRecord* out) {
  constexpr size_t kNearby = 4;
  const uint8_t* entries = map->buffer.get();
  size_t low = 0;
  size_t high = n;
  const size_t at = map->cursor;
  if (at < n && OldOffsetAt(entries, at) <= oldOffset) {
    low = at;
    const size_t nearEnd = n - at < kNearby ? n : at + kNearby;
    for (size_t i = at; i < nearEnd; ++i) {
      if (OldOffsetAt(entries, i) >= oldOffset) {
        high = i + 1;
        break;
      }
    }
  }
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const uint32_t old = OldOffsetAt(entries, mid);
    if (old == oldOffset) {
      DecodeRecord(entries + mid * kOffsetMapEntrySize, out);
      map->cursor = mid + 1;
      return LookUp::kFound;
    }
    if (old < oldOffset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  map->cursor = low;
  return LookUp::kAbsent;
}

LookUp ReadFailed(OffsetMap* map, const char* action, const std::string& path,
                  int64_t got, int error) {
  if (got < 0) {
    map->lookUpFailure =
        SystemFailure(ExitCode::kFileError, "", action, path, error);
  } else {
    map->lookUpFailure = ReasonFailure(ExitCode::kFileError, "", action, path,
                                       "the file ends too soon");
  }
  return LookUp::kFailed;
}

// Reads entries from start on into the buffer, as many as it holds.
bool LoadWindow(OffsetMap* map, uint64_t start) {
  uint64_t n = map->spilled - start;
  if (n > map->capacity) n = map->capacity;
  const size_t bytes = static_cast<size_t>(n) * kOffsetMapEntrySize;
  const int64_t got =
      ReadAt(map->work, start * kOffsetMapEntrySize, map->buffer.get(), bytes);
  if (got != static_cast<int64_t>(bytes)) {
    ReadFailed(map, kReadMapAction, map->workPath, got, LastError());
    map->windowLoaded = false;
    return false;
  }
  map->windowStart = start;
  map->used = static_cast<size_t>(n);
  map->windowLoaded = true;
  map->cursor = 0;
  return true;
}

// Entries [low, high) of the work file, one read for each halving.
LookUp SearchWorkFile(OffsetMap* map, uint64_t low, uint64_t high,
                      uint32_t oldOffset, MappedRecord* out) {
  uint8_t entry[kOffsetMapEntrySize];
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const int64_t got =
        ReadAt(map->work, mid * kOffsetMapEntrySize, entry, sizeof entry);
    if (got != static_cast<int64_t>(sizeof entry)) {
      return ReadFailed(map, kReadMapAction, map->workPath, got, LastError());
    }
    const uint32_t old = DecodeLe32(entry);
    if (old == oldOffset) {
      DecodeRecord(entry, out);
      return LookUp::kFound;
    }
    if (old < oldOffset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return LookUp::kAbsent;
}

LookUp LookUpRemainder(OffsetMap* map, const Remainder& remainder,
                       uint64_t oldOffset, MappedRecord* out) {
  const uint64_t into = oldOffset - remainder.oldStart;
  if (into % kRecordSize != 0) return LookUp::kAbsent;
  const uint64_t newOffset = remainder.newStart + into;
  if (newOffset > kMaxMappedOffset) return LookUp::kAbsent;
  uint8_t word[2];
  const int64_t got =
      ReadAt(remainder.source, remainder.sourceStart + into + kConferenceOffset,
             word, sizeof word);
  if (got != static_cast<int64_t>(sizeof word)) {
    return ReadFailed(map, kReadRecordAction, remainder.sourcePath, got,
                      LastError());
  }
  out->newOffset = static_cast<uint32_t>(newOffset);
  out->conference = DecodeLe16(word);
  return LookUp::kFound;
}

}  // namespace

OffsetMap::~OffsetMap() {
  // The work file goes while this run still holds it.
  workFile.Abandon();
  CloseFile(&work);
}

void StartOffsetMap(OffsetMap* map, std::string workPath, size_t capacity) {
  if (capacity == 0) capacity = 1;
  CloseFile(&map->work);
  map->workFile.Abandon();
  if (map->capacity != capacity) {
    // Left uninitialised: a map whose packet has few records touches few
    // of its pages.
    map->buffer.reset(new uint8_t[capacity * kOffsetMapEntrySize]);
    map->capacity = capacity;
  }
  map->used = 0;
  map->nextOld = 0;
  map->spilled = 0;
  map->finished = false;
  map->workPath = std::move(workPath);
  map->status = Status();
  map->remainderCount = 0;
  map->windowStart = 0;
  map->windowLoaded = false;
  map->cursor = 0;
  map->lookUpFailure = Failure();
}

bool SpillOffsetMap(OffsetMap* map) {
  if (!map->status.ok()) return false;
  if (map->used == 0) return true;
  if (!map->work.IsOpen()) {
    if (!CreateExclusiveForUpdate(map->workPath, 0600, &map->work)) {
      map->status = WorkFileFailure(map->workPath, "cannot create offset map",
                                    LastError());
      return false;
    }
    map->workFile.Own(map->workPath);
    // Held as the run's other files of its own are, so that a second run
    // on the packet takes it for this run's, not for one a killed run left.
    TryLockRange(map->work, 0, 0);
  }
  const size_t bytes = map->used * kOffsetMapEntrySize;
  if (WriteFull(map->work, map->buffer.get(), bytes) != bytes) {
    map->status =
        WorkFileFailure(map->workPath, "cannot write offset map", LastError());
    return false;
  }
  map->spilled += map->used;
  map->used = 0;
  return true;
}

bool AddRemainder(OffsetMap* map, const Remainder& remainder) {
  if (map->remainderCount == kMaxRemainders) return false;
  map->remainders[map->remainderCount++] = remainder;
  return true;
}

Status FinishOffsetMap(OffsetMap* map) {
  if (map->finished) return map->status;
  map->finished = true;
  // Once anything went to the work file, all of it goes there, and the
  // buffer becomes the window look-ups read the file through.
  if (map->spilled > 0 && SpillOffsetMap(map)) map->windowLoaded = false;
  return map->status;
}

void RestartLookUps(OffsetMap* map) {
  map->cursor = 0;
  if (map->spilled > 0) map->windowLoaded = false;
}

LookUp LookUpOffset(OffsetMap* map, uint32_t oldOffset, MappedRecord* out) {
  if (!map->status.ok()) {
    // Entries were lost with the spill that failed.
    map->lookUpFailure = map->status.failure();
    return LookUp::kFailed;
  }
  for (size_t i = 0; i < map->remainderCount; ++i) {
    const Remainder& remainder = map->remainders[i];
    if (oldOffset >= remainder.oldStart && oldOffset < remainder.oldEnd &&
        remainder.oldEnd - oldOffset >= kRecordSize) {
      return LookUpRemainder(map, remainder, oldOffset, out);
    }
  }
  if (map->spilled == 0) return FindInBuffer(map, map->used, oldOffset, out);

  if (map->windowLoaded && map->used > 0 &&
      oldOffset < OldOffsetAt(map->buffer.get(), 0)) {
    // Below the window: the merge does not go back.
    return SearchWorkFile(map, 0, map->windowStart, oldOffset, out);
  }
  if (!map->windowLoaded && !LoadWindow(map, 0)) return LookUp::kFailed;
  for (;;) {
    if (map->used > 0 &&
        oldOffset <= OldOffsetAt(map->buffer.get(), map->used - 1)) {
      return FindInBuffer(map, map->used, oldOffset, out);
    }
    const uint64_t next = map->windowStart + map->used;
    if (next >= map->spilled) return LookUp::kAbsent;
    if (!LoadWindow(map, next)) return LookUp::kFailed;
  }
}

}  // namespace twinsweep
