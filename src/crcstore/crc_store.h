// The CRC store: the table of remembered messages and the date history,
// carried between runs by the tracking file.
//
// The table is first in, first out: entries stay in the order they were
// appended, index 0 the oldest, and every removal takes a run of the oldest
// entries. It is held as three parallel arrays of 16-bit words, each
// `capacity` contiguous words in a block reserved once. Between operations
// 0 <= count < capacity.
//
// Each DateRecord's tableSize is the index at which the entries added by
// that run and later runs begin; DropOldest lowers every tableSize with the
// table (never below 0), so each keeps pointing at the same boundary.
//
// Beside the keys, each entry has the 64-bit hash of the message it stands
// for (scanner/message_hash.h), or kUnknownHash where there is none to go
// by (an entry loaded without a hash file that matches the tracking file).
//
// A look-up by body key touches only the entries with that key: an index
// links them oldest first. It names entries by their slot in a ring of
// capacity slots whose slot for entry 0 (ringBase) moves on as entries are
// dropped, so that a drop, which moves the three arrays down, moves no link;
// the hashes are kept in the same ring. Append, DropOldest and IndexKeys
// keep the index in step with the arrays.
#ifndef TWINSWEEP_CRCSTORE_CRC_STORE_H_
#define TWINSWEEP_CRCSTORE_CRC_STORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace twinsweep {

struct CrcEntry {
  uint16_t bodyCrc = 0;
  uint16_t toCrc = 0;
  uint16_t conference = 0;
};

struct DateRecord {
  uint32_t runTime = 0;  // seconds since 1970, unsigned (valid to 2106)
  uint16_t tableSize = 0;
};

// The hash of an entry whose message's hash is not known. No message hash
// is 0.
inline constexpr uint64_t kUnknownHash = 0;

// A date history holds at most this many records, the current run's
// included (one block of at most 65,512 bytes of 6-byte records).
inline constexpr uint16_t kMaxDateRecords = 10918;

// No slot: above every slot of the largest table.
inline constexpr uint16_t kNoSlot = 0xFFFF;

// Room each array's block has beyond capacity words, so that drops can
// move its window instead of its words (see CrcStore).
inline constexpr uint16_t kSlideRoom = 8192;

struct CrcStore {
  uint16_t capacity = 0;
  uint16_t count = 0;
  // Entry i is (bodyCrcs[i], toCrcs[i], conferences[i]). Each array is a
  // window of capacity words into a block of its own that holds kSlideRoom
  // words more: a drop moves the three windows on over the entries it
  // removes, and only one whose block then has no room for capacity words
  // after it is moved down to the block's start, words and window, so the
  // table's words move once per kSlideRoom entries dropped, not at every
  // drop. windowStart is where the windows begin in their blocks.
  uint16_t* bodyCrcs = nullptr;
  uint16_t* toCrcs = nullptr;
  uint16_t* conferences = nullptr;
  std::unique_ptr<uint16_t[]> bodyBlock;
  std::unique_ptr<uint16_t[]> toBlock;
  std::unique_ptr<uint16_t[]> conferenceBlock;
  uint16_t windowStart = 0;
  // The slot of entry 0 in the ring of the hashes and the index.
  uint16_t ringBase = 0;
  // The hash of each entry by slot, through HashAt and SetHash.
  std::unique_ptr<uint64_t[]> hashes;
  // Entries 0 to loadedCount-1 came from the tracking file; the rest were
  // appended in this run. Kept by DropOldest.
  uint16_t loadedCount = 0;
  // The index: for each body key the slot of its newest entry (kNoSlot
  // when no entry has it), and for each slot the slot of the next newer
  // entry with the same body key, or for the newest the oldest's, so that
  // each key's entries stand in a closed ring that its newest entry opens.
  // 128 KiB + 2 x capacity bytes.
  std::unique_ptr<uint16_t[]> keyLast;
  std::unique_ptr<uint16_t[]> nextSlot;
  // An append that filled the table dropped an entry appended in this run:
  // the table is too small for the packet's new messages.
  bool droppedRunEntries = false;

  // The date history, oldest first; once BeginRun has run, the current
  // run's record last (unless the run joined the newest stored run, see
  // date_history.h). Reserved with room for kMaxDateRecords.
  std::unique_ptr<DateRecord[]> dates;
  uint16_t dateCount = 0;

  // The open tracking file (CrcStore's own; see tracking_file.h), its path
  // as given, and the path of the hash file beside it (hash_file.h; empty
  // when there is none).
  FileHandle file;
  std::string path;
  std::string hashPath;
  bool writable = false;
  bool removeMode = false;
  bool locked = false;
};

// Reserves the arrays at full capacity, the table empty. False when memory
// is short.
bool Allocate(CrcStore* store, uint16_t capacity);
// Empties the table, its date history and its index, keeping the arrays.
void ClearTable(CrcStore* store);

struct FindResult {
  bool found;
  uint16_t index;  // the match, or count when there is none
};

// The lowest index i with start <= i < count and bodyCrcs[i] == bodyCrc.
// REQUIRES: start <= count.
FindResult FindFrom(const CrcStore& store, uint16_t bodyCrc, uint16_t start);

// The entries with a body key one by one, in index order: FirstWithKey
// gives the index of the oldest, NextWithKey that of the next newer entry
// with the same key as the one at index (< count); both give count when
// there is none.
uint16_t FirstWithKey(const CrcStore& store, uint16_t bodyCrc);
uint16_t NextWithKey(const CrcStore& store, uint16_t index);

// The hash of entry index (< count), and setting it.
uint64_t HashAt(const CrcStore& store, uint16_t index);
void SetHash(CrcStore* store, uint16_t index, uint64_t hash);

// Builds the index anew after the arrays were filled directly (a load).
void IndexKeys(CrcStore* store);

// REQUIRES: index < count.
CrcEntry EntryAt(const CrcStore& store, uint16_t index);

// Appends at index count, with the hash of its message; when the table is
// then full, the 32 oldest entries go at once (droppedRunEntries tells
// whether any was this run's).
void Append(CrcStore* store, const CrcEntry& entry, uint64_t hash);

// Removes entries 0 to n-1 with their hashes (the later ones move down to
// index 0 on) and lowers every DateRecord's tableSize by n, never below 0.
// REQUIRES: n <= count.
void DropOldest(CrcStore* store, uint16_t n);

}  // namespace twinsweep

#endif  // TWINSWEEP_CRCSTORE_CRC_STORE_H_
