// Fuzz target: loading the CRC tracking file and its hash file from
// arbitrary bytes.
//
// Input: bytes 0 and 1 choose the table's capacity (MC, little-endian, taken
// into 32 to 32756 as the option check would have it). Byte 2 says what
// stands beside the tracking file: by its low two bits 0 no hash file, 1 the
// hash file as given, 2 or 3 the hash file as given with its fingerprint
// (bytes 16 to 23, where it is that long) made the tracking file's, so that
// a hash file can belong to it. Bytes 3 and 4 are the hash file's length H
// (little-endian, cut at the end of the input), the next H bytes the hash
// file, the rest the tracking file. The files are loaded in keep mode and
// in remove mode, with a start time later than any time a file can store
// but one, and the two loads must agree. A store that loads must hold what
// the file says (its newest entries when the file holds more than the
// capacity allows), with the hash file's hashes for them exactly when that
// belongs to the tracking file, and a save of it into a second file,
// reloaded, must give the same table, history and hashes. No load may
// change either file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "crcstore/crc_store.h"
#include "crcstore/hash_file.h"
#include "crcstore/tracking_file.h"
#include "fuzz_support.h"
#include "platform/bytes.h"
#include "platform/test_hooks.h"

namespace twinsweep::fuzz {
namespace {

constexpr uint16_t kMinMc = 32;
constexpr uint16_t kMaxMc = 32756;
// The load's start time; the reload's is one later.
constexpr uint32_t kStartTime = UINT32_MAX - 1;

std::string ScratchFile(const char* name) {
  return ScratchFolder("tracking") + "/" + name;
}

bool SameTable(const CrcStore& a, const CrcStore& b) {
  if (a.count != b.count) return false;
  for (uint16_t i = 0; i < a.count; ++i) {
    if (a.bodyCrcs[i] != b.bodyCrcs[i] || a.toCrcs[i] != b.toCrcs[i] ||
        a.conferences[i] != b.conferences[i]) {
      return false;
    }
  }
  return true;
}

bool SameHashes(const CrcStore& a, const CrcStore& b) {
  if (a.count != b.count) return false;
  for (uint16_t i = 0; i < a.count; ++i) {
    if (HashAt(a, i) != HashAt(b, i)) return false;
  }
  return true;
}

bool SameDates(const DateRecord* a, const DateRecord* b, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    if (a[i].runTime != b[i].runTime || a[i].tableSize != b[i].tableSize) {
      return false;
    }
  }
  return true;
}

// The hashes of a store that loaded from `file`, the entries' first
// `skipped` of `entries` left out: the hash file's, read by its layout,
// exactly when it belongs to the file; all unknown otherwise.
void CheckHashes(const CrcStore& store, const LoadDetail& detail,
                 const std::string& file, uint16_t entries, size_t skipped,
                 const std::optional<std::string>& hashFile) {
  bool belongs = false;
  const auto* h =
      reinterpret_cast<const uint8_t*>(hashFile ? hashFile->data() : nullptr);
  if (hashFile) {
    belongs =
        hashFile->size() == 24 + 8 * size_t{entries} &&
        std::memcmp(h, "TWSXHASH", 8) == 0 && DecodeLe16(h + 8) == 1 &&
        DecodeLe16(h + 10) == 0 && DecodeLe32(h + 12) == entries &&
        DecodeLe64(h + 16) ==
            TrackingFingerprint(reinterpret_cast<const uint8_t*>(file.data()),
                                file.size());
  }
  if (detail.hashesLoaded != belongs) {
    Broken(belongs ? "a hash file that belongs was not loaded"
                   : "a hash file that does not belong was loaded");
  }
  for (uint16_t i = 0; i < store.count; ++i) {
    const uint64_t expected =
        belongs ? DecodeLe64(h + 24 + 8 * (skipped + i)) : kUnknownHash;
    if (HashAt(store, i) != expected) {
      Broken("a hash differs from the hash file's for its entry");
    }
  }
}

// What a store that loaded must hold, read from the file by its layout.
void CheckLoaded(const CrcStore& store, const LoadDetail& detail,
                 const std::string& file,
                 const std::optional<std::string>& hashFile) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
  if (store.count >= store.capacity) Broken("count not below the capacity");
  if (store.dateCount == 0) Broken("no record for this run");
  const uint16_t stored = static_cast<uint16_t>(store.dateCount - 1);
  const size_t tableAt = 4 + 6 * static_cast<size_t>(stored);
  if (stored > 0 && (file.size() < 4 || DecodeLe16(bytes + 2) != stored)) {
    Broken("date count differs from the file's");
  }
  if (file.size() < tableAt) {
    if (stored > 0) Broken("date records loaded past the end of the file");
  }
  for (uint16_t d = 0; d < stored; ++d) {
    const uint8_t* record = bytes + 4 + 6 * static_cast<size_t>(d);
    if (store.dates[d].runTime != DecodeLe32(record)) {
      Broken("a run time differs from the file's");
    }
    if (store.dates[d].tableSize > store.count) {
      Broken("a table size beyond the table");
    }
  }
  const DateRecord& current = store.dates[stored];
  if (current.runTime != kStartTime || current.tableSize != store.count) {
    Broken("this run's record is not (start time, count)");
  }

  uint16_t entries = 0;
  if (file.size() >= tableAt + 2) entries = DecodeLe16(bytes + tableAt);
  if (store.count > entries) Broken("more entries than the file holds");
  const uint16_t kept = entries < store.capacity
                            ? entries
                            : static_cast<uint16_t>(store.capacity - 1);
  if (store.count != kept) Broken("entries lost or invented");
  CheckHashes(store, detail, file, entries, entries - store.count, hashFile);
  if (entries == 0) return;
  if (file.size() < tableAt + 2 + 6 * static_cast<size_t>(entries)) {
    Broken("arrays loaded past the end of the file");
  }
  const size_t skipped = entries - store.count;
  const uint8_t* arrays = bytes + tableAt + 2;
  for (uint16_t i = 0; i < store.count; ++i) {
    const size_t at = 2 * (skipped + i);
    if (store.bodyCrcs[i] != DecodeLe16(arrays + at) ||
        store.toCrcs[i] != DecodeLe16(arrays + 2 * entries + at) ||
        store.conferences[i] != DecodeLe16(arrays + 4 * entries + at)) {
      Broken("an entry differs from the file's newest entries");
    }
  }
}

// Saves the loaded store into a second file through a remove-mode store
// and loads that file again: the table, the history and the hashes must
// come back.
void CheckRoundTrip(const CrcStore& loaded) {
  const std::string path = ScratchFile("saved.crc");
  RemovePath(path);
  RemovePath(HashFilePath(path));
  CrcStore saver;
  if (!Allocate(&saver, loaded.capacity)) return;
  if (LoadTrackingFile(path, /*removeMode=*/true, kStartTime, &saver) !=
      LoadResult::kOk) {
    Broken("a missing file does not load as a new store");
  }
  saver.count = loaded.count;
  for (uint16_t i = 0; i < loaded.count; ++i) {
    saver.bodyCrcs[i] = loaded.bodyCrcs[i];
    saver.toCrcs[i] = loaded.toCrcs[i];
    saver.conferences[i] = loaded.conferences[i];
    SetHash(&saver, i, HashAt(loaded, i));
  }
  saver.dateCount = loaded.dateCount;
  for (uint16_t d = 0; d < loaded.dateCount; ++d) {
    saver.dates[d] = loaded.dates[d];
  }
  // A cut-off of 0 ages nothing.
  if (!SaveTrackingFile(&saver, 0)) Broken("the save failed");
  CloseTrackingFile(&saver);

  const uint16_t savedDates = loaded.dateCount < kMaxSavedDateRecords
                                  ? loaded.dateCount
                                  : kMaxSavedDateRecords;
  std::string saved;
  if (!ReadWholeFileBytes(path, &saved)) Broken("the saved file is missing");
  if (saved.size() != 6 + 6 * static_cast<size_t>(savedDates) +
                          6 * static_cast<size_t>(loaded.count)) {
    Broken("the saved file's length is not 6 + 6N + 6M");
  }

  std::string savedHashes;
  if (!ReadWholeFileBytes(HashFilePath(path), &savedHashes) ||
      savedHashes.size() != 24 + 8 * static_cast<size_t>(loaded.count)) {
    Broken("the save left no hash file of 24 + 8M bytes");
  }

  CrcStore reloaded;
  if (!Allocate(&reloaded, loaded.capacity)) return;
  LoadDetail detail;
  if (LoadTrackingFile(path, /*removeMode=*/false, kStartTime + 1, &reloaded,
                       &detail) != LoadResult::kOk) {
    Broken("a saved file does not load");
  }
  CloseTrackingFile(&reloaded);
  if (!SameTable(loaded, reloaded)) Broken("the table changed in a round trip");
  if (!detail.hashesLoaded) Broken("the saved hash file does not belong");
  if (!SameHashes(loaded, reloaded)) {
    Broken("the hashes changed in a round trip");
  }
  const uint16_t dropped = static_cast<uint16_t>(loaded.dateCount - savedDates);
  if (reloaded.dateCount != savedDates + 1 ||
      !SameDates(loaded.dates.get() + dropped, reloaded.dates.get(),
                 savedDates)) {
    Broken("the history changed in a round trip");
  }
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  twinsweep::fuzz::DiscardConsole();
  // A file caught in a save (version 00 00) is read again for ten seconds
  // of pauses before a keep-mode load refuses it; here they take no time.
  twinsweep::Hooks().sleepMillis = [](unsigned) {};
  twinsweep::fuzz::ScratchFolder("tracking");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep;
  using namespace twinsweep::fuzz;
  if (size < 5) return 0;
  const uint16_t raw = DecodeLe16(data);
  const uint16_t capacity =
      static_cast<uint16_t>(kMinMc + raw % (kMaxMc - kMinMc + 1));
  const int hashMode = data[2] & 3;
  size_t hashLength = DecodeLe16(data + 3);
  if (hashLength > size - 5) hashLength = size - 5;
  const std::string file(reinterpret_cast<const char*>(data) + 5 + hashLength,
                         size - 5 - hashLength);
  std::optional<std::string> hashFile;
  if (hashMode != 0) {
    hashFile.emplace(reinterpret_cast<const char*>(data) + 5, hashLength);
    if (hashMode >= 2 && hashLength >= kHashFileHeaderSize) {
      uint8_t fingerprint[8];
      EncodeLe64(fingerprint, TrackingFingerprint(
                                  reinterpret_cast<const uint8_t*>(file.data()),
                                  file.size()));
      hashFile->replace(16, 8, reinterpret_cast<char*>(fingerprint), 8);
    }
  }
  const std::string path = ScratchFile("input.crc");
  const std::string hashPath = HashFilePath(path);
  WriteWholeFile(path, file);
  RemovePath(hashPath);
  if (hashFile) WriteWholeFile(hashPath, *hashFile);

  CrcStore keep;
  CrcStore remove;
  if (!Allocate(&keep, capacity) || !Allocate(&remove, capacity)) return 0;
  LoadDetail keepDetail;
  LoadDetail removeDetail;
  const LoadResult keepResult = LoadTrackingFile(
      path, /*removeMode=*/false, kStartTime, &keep, &keepDetail);
  CloseTrackingFile(&keep);
  const LoadResult removeResult = LoadTrackingFile(
      path, /*removeMode=*/true, kStartTime, &remove, &removeDetail);
  CloseTrackingFile(&remove);

  std::string after;
  if (!ReadWholeFileBytes(path, &after) || after != file) {
    Broken("a load changed the file");
  }
  const bool hashFileThere = ReadWholeFileBytes(hashPath, &after);
  if (hashFileThere != hashFile.has_value() ||
      (hashFileThere && after != *hashFile)) {
    Broken("a load changed the hash file");
  }
  if (keepResult != removeResult) {
    std::fprintf(stderr, "fuzz: keep mode %d, remove mode %d\n",
                 static_cast<int>(keepResult), static_cast<int>(removeResult));
    Broken("the two modes load differently");
  }
  if (keepResult != LoadResult::kOk) {
    if (keep.count != 0 || keep.dateCount != 0) {
      Broken("a refused load left a table behind");
    }
    return 0;
  }
  if (!SameTable(keep, remove) || keep.dateCount != remove.dateCount ||
      !SameDates(keep.dates.get(), remove.dates.get(), keep.dateCount) ||
      !SameHashes(keep, remove) ||
      keepDetail.hashesLoaded != removeDetail.hashesLoaded) {
    Broken("the two modes load different stores");
  }
  CheckLoaded(keep, keepDetail, file, hashFile);
  CheckRoundTrip(keep);
  return 0;
}
