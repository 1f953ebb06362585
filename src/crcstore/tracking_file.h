// The CRC tracking file (default "MSGSDUPE.CRC"). All numbers
// little-endian, no gaps:
//
//   offset          size  field
//   0               2     format version, 0x0100 (bytes 00 01)
//   2               2     N, the number of DateRecords
//   4               6N    DateRecords, oldest first: runTime (4, seconds
//                         since 1970, read unsigned), tableSize (2)
//   4+6N            2     M, the number of table entries
//   6+6N            2M    bodyCrcs, oldest first
//   6+6N+2M         2M    toCrcs
//   6+6N+4M         2M    conferences
//
// A file of length 0 is a new, empty store. In remove mode bytes 2 and 3
// are locked from the load to the end of the save. A save first writes the
// version as 00 00 and only when everything else is on disk writes 00 01,
// so a save cut short leaves a file that loads as a wrong version rather
// than one that loads half old and half new.
//
// Beside it stands the hash file (crcstore/hash_file.h) with the entries'
// message hashes. A load takes them when it belongs to the file just read.
// A save, under the same lock, writes the new hash file under its name
// with ".NEW" added and syncs it before the tracking file is touched, and
// renames it into place (then syncs the folder) once the tracking file is
// saved; one that cannot be written costs a warning and the old hash file,
// never the save.
#ifndef TWINSWEEP_CRCSTORE_TRACKING_FILE_H_
#define TWINSWEEP_CRCSTORE_TRACKING_FILE_H_

#include <cstdint>
#include <string>

#include "crcstore/crc_store.h"
#include "output/failure.h"

namespace twinsweep {

inline constexpr uint16_t kTrackingFileVersion = 0x0100;
inline constexpr size_t kDateRecordSize = 6;
// A save writes at most this many date records, the oldest left out.
inline constexpr uint16_t kMaxSavedDateRecords = kMaxDateRecords - 1;

enum class LoadResult {
  kOk,
  kOpenFailed,  // "System error occured trying to open CRC table file"
  kBadVersion,  // "Incorrect CRC file version"
  kLockFailed,  // "Error locking CRC file"
  kDateMemory,  // "Insufficient memory for date array."
  kReadFailed,  // "System error occured trying to read in CRC table file"
  kClockGuard,  // the two clock lines: the newest run later than the clock
  kClockEarly,  // the two clock lines: the clock reads before 1980
};

// What a refused load found, for its diagnostic.
struct LoadDetail {
  int error = 0;               // errno of a failed open or read
  uint16_t version = 0;        // the version word read
  uint16_t dateCount = 0;      // N as read
  uint32_t newestRunTime = 0;  // the newest stored run (clock guard)
  int64_t clockReading = 0;    // the clock guard's second reading
  bool unsteady = false;       // kept changing under an unlocked load
  // Keep mode only: the file is not there and could not be created (error
  // tells why); the run goes on with an empty table.
  bool notCreated = false;
  // The hash file belongs to the tracking file: the loaded entries' hashes
  // are known (otherwise all are unknown).
  bool hashesLoaded = false;
};

// Opens (creating when missing), checks the version, locks in remove mode
// (a first attempt and up to 1,000 more, 10 ms apart but for the first
// pause of 1 to 10 ms), reads the history, the table and the hashes of the
// hash file that belongs to it (detail->hashesLoaded), and runs BeginRun.
// REQUIRES: Allocate has run. On any result but kOk the file has not been
// written and is closed again, and *detail (when given) says what was found. A
// version of 00 00 (a save in progress) is judged in remove mode once the lock
// is held; without the lock (keep mode, or no locking) the file is read again
// every 10 ms while it reads so, for up to ten seconds, and is taken only once
// two reads agree. Keep mode, which writes nothing, takes a file that does not
// exist and cannot be created for an empty one (kOk, with detail->notCreated
// and no file open).
LoadResult LoadTrackingFile(const std::string& path, bool removeMode,
                            int64_t startTime, CrcStore* store,
                            LoadDetail* detail = nullptr);

// Ages the store by cutoffTime and writes it back whole with its hash
// file, then unlocks. Remove mode only. False when a write, truncation or
// sync of the tracking file failed; *error (when given) gets its errno.
bool SaveTrackingFile(CrcStore* store, uint32_t cutoffTime,
                      int* error = nullptr);

// Closes the file (both modes).
void CloseTrackingFile(CrcStore* store);

// The phases as the run driver calls them, each failure with its message
// line and exit code: the table's allocation and the load (which warns of a
// keep-mode file it could not create), and the save ("System error occured
// trying to write CRC table file"). startTime is the clock's reading,
// seconds since 1970 (negative before).
Status LoadCrcStore(const std::string& path, bool removeMode, uint16_t capacity,
                    int64_t startTime, CrcStore* store);
Status SaveCrcStore(CrcStore* store, uint32_t cutoffTime);

}  // namespace twinsweep

#endif  // TWINSWEEP_CRCSTORE_TRACKING_FILE_H_
