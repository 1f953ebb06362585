#include "crcstore/tracking_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "crcstore/date_history.h"
#include "crcstore/hash_file.h"
#include "output/warning.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/owned_path.h"

namespace twinsweep {

namespace {

// The lock covers the field N, bytes 2 and 3, and nothing else.
constexpr uint64_t kLockOffset = 2;
constexpr uint64_t kLockLength = 2;
// A refused lock is tried again after a pause of kLockPauseMillis, up to
// kLockRetries times: ten seconds of waiting in all, counted in pauses, not
// by the clock, so no clock (a frozen one, or one set while waiting) can
// stretch or cut it. Short pauses let a waiting run in within about 10 ms
// of the lock's release. A blocking lock is not used: it can hang for good
// on a network file system whose server went away.
//
// Runs started together (a node loop, a hub tossing several packets) would
// try in step, every 10 ms at the same instants, and each would get the
// lock only at the next of them: 10 ms a run however short the run. The
// first pause is therefore 1 to 10 ms by the process's number, which
// spreads their attempts over the 10 ms.
constexpr unsigned kLockPauseMillis = 10;
constexpr int kLockRetries = 1000;

// The new hash file's name is the hash file's with this added.
constexpr char kNewHashFileSuffix[] = ".NEW";

constexpr size_t kCountSize = 2;
constexpr size_t kHeaderSize = 2 * kCountSize;  // version and N
constexpr size_t kEntrySize = 3 * sizeof(uint16_t);

// The most any load looks at: the largest history that loads, followed by
// the largest table a 16-bit M can state. Bytes past it are never needed.
constexpr size_t kMaxLoadBytes = kHeaderSize +
                                 kDateRecordSize * (kMaxDateRecords - 1) +
                                 kCountSize + kEntrySize * UINT16_MAX;
// The largest image a save writes fits the same buffer.
static_assert(kHeaderSize + kDateRecordSize * kMaxSavedDateRecords +
                  kCountSize + kEntrySize * UINT16_MAX <=
              kMaxLoadBytes);

// One buffer for the file's image, reserved by the first load and kept for
// the save, so no save needs memory it might not get.
uint8_t* ImageBuffer() {
  static std::unique_ptr<uint8_t[]> buffer;
  if (buffer == nullptr) {
    buffer.reset(new (std::nothrow) uint8_t[kMaxLoadBytes]);
  }
  return buffer.get();
}

// A 16-bit field at offset of an image that has length bytes. Bytes past the
// end keep those of preset, as a short read leaves a preset word.
uint16_t FieldOrPreset(const uint8_t* image, size_t length, size_t offset,
                       uint16_t preset) {
  uint8_t bytes[2];
  EncodeLe16(bytes, preset);
  for (size_t i = 0; i < 2; ++i) {
    if (offset + i < length) bytes[i] = image[offset + i];
  }
  return DecodeLe16(bytes);
}

// Holds the lock on N, trying again every kLockPauseMillis while another
// process holds it. A file system without locking lets the run go on
// unlocked.
bool LockStore(CrcStore* store) {
  for (int retry = 0;; ++retry) {
    switch (TryLockRange(store->file, kLockOffset, kLockLength)) {
      case LockResult::kLocked:
        store->locked = true;
        return true;
      case LockResult::kUnsupported:
        return true;
      case LockResult::kRefused:
        break;
    }
    if (retry == kLockRetries) return false;
    SleepMillis(retry == 0 ? 1 + ProcessNumber() % kLockPauseMillis
                           : kLockPauseMillis);
  }
}

// Decodes a whole image into the store. The history and the arrays must be
// in the file whole; a table larger than this run's capacity loses its
// oldest entries so that capacity - 1 remain. *stated gets the file's M.
LoadResult DecodeImage(const uint8_t* image, size_t length, CrcStore* store,
                       LoadDetail* detail, uint16_t* stated) {
  detail->version = FieldOrPreset(image, length, 0, kTrackingFileVersion);
  if (detail->version != kTrackingFileVersion) return LoadResult::kBadVersion;
  const uint16_t dateCount = FieldOrPreset(image, length, 2, 0);
  detail->dateCount = dateCount;
  if (dateCount >= kMaxDateRecords) return LoadResult::kDateMemory;
  const size_t tableAt = kHeaderSize + kDateRecordSize * dateCount;
  if (dateCount > 0 && length < tableAt) return LoadResult::kReadFailed;

  const uint16_t entries = FieldOrPreset(image, length, tableAt, 0);
  *stated = entries;
  const size_t arraysAt = tableAt + kCountSize;
  const size_t arraySize = sizeof(uint16_t) * entries;
  if (entries > 0 && (length < arraysAt || length - arraysAt < 3 * arraySize)) {
    return LoadResult::kReadFailed;
  }

  const uint16_t mostKept = static_cast<uint16_t>(store->capacity - 1);
  const uint16_t skipped =
      entries > mostKept ? static_cast<uint16_t>(entries - mostKept) : 0;
  const uint16_t kept = static_cast<uint16_t>(entries - skipped);
  const uint8_t* bodies = image + arraysAt + sizeof(uint16_t) * skipped;
  const uint8_t* tos = bodies + arraySize;
  const uint8_t* conferences = tos + arraySize;
  for (uint16_t i = 0; i < kept; ++i) {
    const size_t at = sizeof(uint16_t) * i;
    store->bodyCrcs[i] = DecodeLe16(bodies + at);
    store->toCrcs[i] = DecodeLe16(tos + at);
    store->conferences[i] = DecodeLe16(conferences + at);
    SetHash(store, i, kUnknownHash);
  }
  store->count = kept;
  store->loadedCount = kept;
  IndexKeys(store);

  for (uint16_t d = 0; d < dateCount; ++d) {
    const uint8_t* record = image + kHeaderSize + kDateRecordSize * d;
    uint16_t tableSize = DecodeLe16(record + 4);
    if (tableSize > entries) tableSize = entries;
    tableSize =
        tableSize > skipped ? static_cast<uint16_t>(tableSize - skipped) : 0;
    store->dates[d] = {DecodeLe32(record), tableSize};
  }
  store->dateCount = dateCount;
  return LoadResult::kOk;
}

// Whether the file holds exactly the length bytes of image, as far as a
// load looks. *error gets the errno of a read that failed.
bool ReadsTheSame(FileHandle file, const uint8_t* image, size_t length,
                  int* error) {
  uint8_t chunk[16384];
  for (size_t at = 0; at < length; at += sizeof chunk) {
    const size_t n = length - at < sizeof chunk ? length - at : sizeof chunk;
    const int64_t got = ReadAt(file, at, chunk, n);
    if (got < 0) *error = LastError();
    if (got != static_cast<int64_t>(n) ||
        std::memcmp(chunk, image + at, n) != 0) {
      return false;
    }
  }
  if (length == kMaxLoadBytes) return true;
  const int64_t past = ReadAt(file, length, chunk, 1);
  if (past < 0) *error = LastError();
  return past == 0;
}

// Reads the image of a file that this run has not locked (keep mode, or a
// file system without locking), where a remove-mode run may be saving it.
// A save shows 00 00 from its first change to its last, so while the image
// shows 00 00 it is read again every kLockPauseMillis, for up to the lock's
// ten seconds; and it is taken only when a second read finds it unchanged,
// which an image read across a save's writes would not be. *length gets
// its length.
LoadResult ReadSteadyImage(FileHandle file, uint8_t* image, size_t* length,
                           LoadDetail* detail) {
  for (int retry = 0;; ++retry) {
    const int64_t got = ReadAt(file, 0, image, kMaxLoadBytes);
    if (got < 0) {
      detail->error = LastError();
      return LoadResult::kReadFailed;
    }
    *length = static_cast<size_t>(got);
    const bool saving =
        FieldOrPreset(image, *length, 0, kTrackingFileVersion) == 0;
    if (!saving && ReadsTheSame(file, image, *length, &detail->error)) {
      return LoadResult::kOk;
    }
    if (detail->error != 0) return LoadResult::kReadFailed;
    if (retry == kLockRetries) {
      // Still 00 00: a save that was cut off, which DecodeImage refuses.
      if (saving) return LoadResult::kOk;
      detail->unsteady = true;
      return LoadResult::kBadVersion;
    }
    SleepMillis(kLockPauseMillis);
  }
}

// The start-of-run step of the history, after the load (or on an empty
// store that keep mode could not create).
LoadResult Begin(CrcStore* store, int64_t startTime, LoadDetail* detail) {
  switch (BeginRun(store, startTime, NowSeconds, &detail->clockReading)) {
    case BeginResult::kRecorded:
    case BeginResult::kJoined:
      break;
    case BeginResult::kClockBack:
      return LoadResult::kClockGuard;
    case BeginResult::kBefore1980:
      return LoadResult::kClockEarly;
  }
  return LoadResult::kOk;
}

LoadResult ReadStore(CrcStore* store, int64_t startTime, LoadDetail* detail) {
  uint8_t* image = ImageBuffer();
  if (image == nullptr) return LoadResult::kDateMemory;
  size_t length = 0;
  if (store->removeMode) {
    uint8_t version[2];
    EncodeLe16(version, kTrackingFileVersion);
    if (ReadAt(store->file, 0, version, sizeof version) < 0) {
      detail->error = LastError();
      return LoadResult::kReadFailed;
    }
    // 00 00 is what a save shows until it is complete, and the saving run
    // holds the lock: such a file is judged again once the lock is ours, so
    // that a finished save loads and one that was cut short is refused.
    const uint16_t word = DecodeLe16(version);
    detail->version = word;
    if (word != kTrackingFileVersion && word != 0) {
      return LoadResult::kBadVersion;
    }
    if (!LockStore(store)) return LoadResult::kLockFailed;
  }
  if (store->locked) {
    const int64_t got = ReadAt(store->file, 0, image, kMaxLoadBytes);
    if (got < 0) {
      detail->error = LastError();
      return LoadResult::kReadFailed;
    }
    length = static_cast<size_t>(got);
  } else {
    const LoadResult read =
        ReadSteadyImage(store->file, image, &length, detail);
    if (read != LoadResult::kOk) return read;
  }

  uint16_t stated = 0;
  const LoadResult decoded = DecodeImage(image, length, store, detail, &stated);
  if (decoded != LoadResult::kOk) return decoded;
  // The entries the load skipped, the oldest, skip their hashes too.
  if (!store->hashPath.empty()) {
    detail->hashesLoaded = LoadHashFile(
        store->hashPath, stated, static_cast<uint16_t>(stated - store->count),
        TrackingFingerprint(image, length), store);
  }
  if (store->dateCount > 0) {
    detail->newestRunTime = store->dates[store->dateCount - 1].runTime;
  }
  return Begin(store, startTime, detail);
}

// Lays out the file's image; returns its length. The oldest date records
// beyond kMaxSavedDateRecords are left out, so every file written loads.
size_t EncodeImage(const CrcStore& store, uint8_t* image) {
  const uint16_t firstDate =
      store.dateCount > kMaxSavedDateRecords
          ? static_cast<uint16_t>(store.dateCount - kMaxSavedDateRecords)
          : 0;
  const uint16_t dateCount = static_cast<uint16_t>(store.dateCount - firstDate);
  EncodeLe16(image, kTrackingFileVersion);
  EncodeLe16(image + 2, dateCount);
  uint8_t* p = image + kHeaderSize;
  for (uint16_t d = firstDate; d < store.dateCount; ++d) {
    EncodeLe32(p, store.dates[d].runTime);
    EncodeLe16(p + 4, store.dates[d].tableSize);
    p += kDateRecordSize;
  }
  EncodeLe16(p, store.count);
  p += kCountSize;
  const uint16_t* arrays[] = {store.bodyCrcs, store.toCrcs, store.conferences};
  for (const uint16_t* words : arrays) {
    for (uint16_t i = 0; i < store.count; ++i) {
      EncodeLe16(p, words[i]);
      p += sizeof(uint16_t);
    }
  }
  return static_cast<size_t>(p - image);
}

// What a write of the tracking file came to.
enum class StoreWrite {
  kWritten,
  kNotBegun,  // failed before its first change: the file loads as it did
  kFailed,    // failed part-way: the file reads as a save in progress
};

// Writes the image so that no moment of it leaves a file that loads
// wrongly: the space is made sure of before anything is changed, and the
// version reads 00 00 from the first changed byte until the new contents
// are on disk and cut to length. LastError() tells why it failed.
StoreWrite WriteStore(const CrcStore& store, const uint8_t* image,
                      size_t length) {
  if (!store.writable) {
    errno = EBADF;
    return StoreWrite::kNotBegun;
  }
  const int64_t oldLength = FileLength(store.file);
  if (oldLength < 0) return StoreWrite::kNotBegun;
  switch (ReserveSpace(store.file, length)) {
    case ReserveResult::kReserved:
      break;
    case ReserveResult::kNoSpace:
      return StoreWrite::kNotBegun;
    case ReserveResult::kUnsupported: {
      // Growing the file past its old end first: should the disk fill, the
      // old contents are still whole, and trailing bytes do not count.
      const size_t old = static_cast<size_t>(oldLength);
      if (length > old &&
          !WriteAt(store.file, old, image + old, length - old)) {
        return StoreWrite::kNotBegun;
      }
      break;
    }
  }

  static const uint8_t kSaving[2] = {0, 0};
  if (!WriteAt(store.file, 0, kSaving, sizeof kSaving)) {
    return StoreWrite::kNotBegun;
  }
  return WriteAt(store.file, 2, image + 2, length - 2) &&
                 SyncFile(store.file) && TruncateFile(store.file, length) &&
                 WriteAt(store.file, 0, image, 2) && SyncFile(store.file)
             ? StoreWrite::kWritten
             : StoreWrite::kFailed;
}

// The new hash file of a save, under its name with ".NEW" added, from its
// creation until it takes the hash file's name; removed unless it does.
struct NewHashFile {
  OwnedPath path;
  FileHandle file;
};

// Gives up the save's hash file: the new one goes, and so does the old one,
// whose hashes the tracking file is about to outgrow.
void DropHashFile(const CrcStore& store, NewHashFile* fresh, int error) {
  Warn("hash file '" + store.hashPath + "' cannot be written (" +
       ErrorText(error) + "); the tracking file is saved without one");
  CloseFile(&fresh->file);
  fresh->path.Abandon();
  RemoveFile(store.hashPath);
}

// Writes and syncs the new hash file for the tracking file's image before
// the tracking file is touched. One that cannot be written is given up.
void BeginHashFile(const CrcStore& store, const uint8_t* image, size_t length,
                   NewHashFile* fresh) {
  if (store.hashPath.empty()) return;
  const std::string path = store.hashPath + kNewHashFileSuffix;
  // A file under that name that no run holds was left by a run killed in
  // its save, and is replaced.
  if (CreateOwnedFile(path, FilePermissions(store.file), &fresh->file) !=
      OwnedResult::kDone) {
    DropHashFile(store, fresh, LastError());
    return;
  }
  fresh->path.Own(path);
  if (!WriteHashFile(fresh->file, store, TrackingFingerprint(image, length))) {
    DropHashFile(store, fresh, LastError());
  }
}

// Once the tracking file is saved: the new hash file takes its name, and
// the folder is synced. Should the folder's change not reach the disk, a
// crash leaves the old hash file under the name, which no longer matches.
void CommitHashFile(const CrcStore& store, NewHashFile* fresh) {
  if (!fresh->file.IsOpen()) return;
  if (!RenameFile(fresh->path.path(), store.hashPath)) {
    DropHashFile(store, fresh, LastError());
    return;
  }
  fresh->path.Release();
  CloseFile(&fresh->file);
  const std::string& hashPath = store.hashPath;
  SyncFolder(FolderPrefix(hashPath));
}

// Writes the aged store back, with its hash file. False when the tracking
// file could not be written (LastError() tells why).
bool WriteStoreAndHashes(const CrcStore& store) {
  if (!store.file.IsOpen()) return false;
  uint8_t* image = ImageBuffer();
  if (image == nullptr) return false;
  const size_t length = EncodeImage(store, image);
  NewHashFile fresh;
  BeginHashFile(store, image, length, &fresh);
  StoreWrite written = WriteStore(store, image, length);
  if (written == StoreWrite::kNotBegun && fresh.file.IsOpen() &&
      IsDiskFullError(LastError())) {
    // The new hash file may hold the room the tracking file needs: the
    // tracking file comes first.
    const int error = LastError();
    DropHashFile(store, &fresh, error);
    written = WriteStore(store, image, length);
  }
  if (written != StoreWrite::kWritten) {
    // The old hash file still belongs to the tracking file, or the tracking
    // file reads as a save cut short, which no load takes.
    const int error = LastError();
    CloseFile(&fresh.file);
    fresh.path.Abandon();
    SetLastErrorTo(error);
    return false;
  }
  CommitHashFile(store, &fresh);
  return true;
}

}  // namespace

LoadResult LoadTrackingFile(const std::string& path, bool removeMode,
                            int64_t startTime, CrcStore* store,
                            LoadDetail* detail) {
  LoadDetail ignored;
  if (detail == nullptr) detail = &ignored;
  *detail = LoadDetail();
  store->path = path;
  store->hashPath = HashFilePath(path);
  ClearTable(store);
  store->removeMode = removeMode;
  store->locked = false;
  // Keep mode never writes, so a file it may only read is good enough.
  if (!OpenReadWrite(path, /*readOnlyFallback=*/!removeMode, &store->file,
                     &store->writable)) {
    detail->error = LastError();
    // In a folder the user may not write to, keep mode would fail only for
    // the empty file it creates; with nothing there it has nothing to load.
    if (!removeMode && PathMissing(path)) {
      detail->notCreated = true;
      return Begin(store, startTime, detail);
    }
    return LoadResult::kOpenFailed;
  }
  const LoadResult result = ReadStore(store, startTime, detail);
  if (result != LoadResult::kOk) {
    // Nothing of a refused load is kept; closing also drops the lock.
    CloseTrackingFile(store);
    ClearTable(store);
  }
  return result;
}

bool SaveTrackingFile(CrcStore* store, uint32_t cutoffTime, int* error) {
  if (!store->removeMode) return true;  // keep mode leaves the file alone
  Age(store, cutoffTime);
  const bool written = WriteStoreAndHashes(*store);
  if (!written && error != nullptr) *error = LastError();
  if (store->locked) {
    UnlockRange(store->file, kLockOffset, kLockLength);
    store->locked = false;
  }
  return written;
}

void CloseTrackingFile(CrcStore* store) {
  // Closing the descriptor releases any lock still held through it.
  CloseFile(&store->file);
  store->locked = false;
  store->writable = false;
}

namespace {

// "2026-12-23 10:00:00 UTC" of a stored time, for the clock diagnostic.
std::string TimeText(int64_t seconds) {
  char text[40];
  if (FormatUtcTime(seconds, "%Y-%m-%d %H:%M:%S UTC", text, sizeof text) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string VersionText(uint16_t version) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X %02X", version & 0xFF, version >> 8);
  return text;
}

std::string VersionReason(const LoadDetail& detail) {
  if (detail.unsteady) return "it changed under every read for ten seconds";
  if (detail.version == 0) {
    return "its version word reads 00 00: a save was cut off";
  }
  return "its version word reads " + VersionText(detail.version) +
         ", not 00 01";
}

Failure ClockFailure(const std::string& path, std::string reason) {
  Failure failure = ReasonFailure(
      ExitCode::kFileError,
      "Your clock is not functioning properly. This must be corrected for this",
      "refusing tracking file", path, std::move(reason));
  failure.line2 = "software to run.";
  return failure;
}

Failure LoadFailure(LoadResult result, const LoadDetail& detail,
                    const std::string& path, int64_t startTime) {
  switch (result) {
    case LoadResult::kOk:
      break;
    case LoadResult::kOpenFailed:
      return SystemFailure(ExitCode::kFileError,
                           "System error occured trying to open CRC table "
                           "file",
                           "cannot open tracking file", path, detail.error);
    case LoadResult::kBadVersion:
      return ReasonFailure(ExitCode::kFileError, "Incorrect CRC file version",
                           "cannot load tracking file", path,
                           VersionReason(detail));
    case LoadResult::kLockFailed:
      return ReasonFailure(ExitCode::kFileError, "Error locking CRC file",
                           "cannot lock tracking file", path,
                           "another run holds the lock");
    case LoadResult::kDateMemory:
      return ReasonFailure(
          ExitCode::kNoMemory, "Insufficient memory for date array.",
          "cannot load tracking file", path,
          "its history holds " + std::to_string(detail.dateCount) +
              " run dates, more than fit");
    case LoadResult::kReadFailed:
      if (detail.error != 0) {
        return SystemFailure(ExitCode::kFileError,
                             "System error occured trying to read in CRC "
                             "table file",
                             "cannot read tracking file", path, detail.error);
      }
      return ReasonFailure(ExitCode::kFileError,
                           "System error occured trying to read in CRC table "
                           "file",
                           "cannot read tracking file", path,
                           "the file ends before its counts say");
    case LoadResult::kClockGuard:
      return ClockFailure(path, "its newest run started " +
                                    TimeText(detail.newestRunTime) +
                                    ", later than the clock reads, " +
                                    TimeText(detail.clockReading) +
                                    " (is the clock set back?)");
    case LoadResult::kClockEarly:
      return ClockFailure(path, "the clock reads " + TimeText(startTime) +
                                    ", before 1980 (is the clock set?)");
  }
  return Failure();
}

}  // namespace

Status LoadCrcStore(const std::string& path, bool removeMode, uint16_t capacity,
                    int64_t startTime, CrcStore* store) {
  if (!Allocate(store, capacity)) {
    return ReasonFailure(
        ExitCode::kNoMemory,
        "Insufficient memory for CRC array. Try specifying a "
        "smaller MC value.",
        "cannot reserve the CRC table", "",
        "not enough memory for " + std::to_string(capacity) + " entries");
  }
  LoadDetail detail;
  const LoadResult result =
      LoadTrackingFile(path, removeMode, startTime, store, &detail);
  if (result == LoadResult::kOk) {
    if (store->hashPath.empty()) {
      Warn("tracking file '" + path +
           "' has the hash file's extension, .CRX: no hash file is kept "
           "beside it");
    }
    if (detail.notCreated) {
      Warn("tracking file '" + path +
           "' does not exist and cannot be created (" +
           ErrorText(detail.error) +
           "); keep mode goes on with an empty table");
    }
    return Status();
  }
  return LoadFailure(result, detail, path, startTime);
}

Status SaveCrcStore(CrcStore* store, uint32_t cutoffTime) {
  int error = 0;
  if (!SaveTrackingFile(store, cutoffTime, &error)) {
    return SystemFailure(ExitCode::kFileError,
                         "System error occured trying to write CRC table file",
                         "cannot save tracking file", store->path, error);
  }
  return Status();
}

}  // namespace twinsweep
