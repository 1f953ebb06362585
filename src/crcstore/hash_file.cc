/*
 * Stores a table's hashes in a file of their own and reads them back only if that file matches the
 * tracking file at hand. A load checks length, then header, then reads the hashes in chunks; a
 * failure at any step sets every hash in the store to unknown, so callers never see a half-filled
 * table. Writing and reading both go by table index, so the file keeps the table's order.
 */
#include "crcstore/hash_file.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/strong_hash.h"

namespace twinsweep {

namespace {

constexpr uint8_t kMagic[8] = {'T', 'W', 'S', 'X', 'H', 'A', 'S', 'H'};
constexpr char kHashFileExtension[] = ".CRX";

// Hashes are read and written this many at a time, through a buffer on
// the stack: the file is never held in memory whole.
constexpr size_t kChunkHashes = 1024;

void ForgetHashes(CrcStore* store) {
  for (uint16_t i = 0; i < store->count; ++i) SetHash(store, i, kUnknownHash);
}

// Whether the file's first bytes are the header of a hash file for a
// tracking file of `entries` entries with this fingerprint.
bool HeaderFits(const uint8_t* header, uint16_t entries, uint64_t fingerprint) {
  return std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
         DecodeLe16(header + 8) == kHashFileVersion &&
         DecodeLe16(header + 10) == 0 && DecodeLe32(header + 12) == entries &&
         DecodeLe64(header + 16) == fingerprint;
}

// Entry 0 of the store is entry `skipped` of the file: with 2 skipped, reading starts at 24 + 2 *
// 8 = 40. On a failed read the hashes of earlier chunks are already set, and LoadHashFile clears
// them.
bool ReadHashes(FileHandle file, uint16_t skipped, CrcStore* store) {
  uint8_t chunk[kChunkHashes * kHashSize];
  uint64_t at = kHashFileHeaderSize + uint64_t{skipped} * kHashSize;
  for (size_t first = 0; first < store->count;) {
    const size_t left = store->count - first;
    const size_t n = left < kChunkHashes ? left : kChunkHashes;
    if (ReadAt(file, at, chunk, n * kHashSize) !=
        static_cast<int64_t>(n * kHashSize)) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      SetHash(store, static_cast<uint16_t>(first + i),
              DecodeLe64(chunk + i * kHashSize));
    }
    first += n;
    at += n * kHashSize;
  }
  return true;
}

}  // namespace

std::string HashFilePath(const std::string& trackingPath) {
  // A dot counts only inside the file name: in "nodes.d/dupes" the name starts at 8 and the dot is
  // at 5, so the extension is added and the folder stays whole.
  const size_t nameAt = trackingPath.size() - FileNameOf(trackingPath).size();
  const size_t dot = trackingPath.rfind('.');
  const std::string stem = dot != std::string::npos && dot >= nameAt
                               ? trackingPath.substr(0, dot)
                               : trackingPath;
  std::string path = stem + kHashFileExtension;
  // Otherwise a save would rename its new hash file over the tracking file.
  if (SamePathName(path, trackingPath)) return std::string();
  return path;
}

uint64_t TrackingFingerprint(const uint8_t* image, size_t length) {
  return StrongHash(image, length);
}

void EncodeHashFileHeader(uint8_t* out, uint32_t count, uint64_t fingerprint) {
  std::memcpy(out, kMagic, sizeof kMagic);
  EncodeLe16(out + 8, kHashFileVersion);
  EncodeLe16(out + 10, 0);
  EncodeLe32(out + 12, count);
  EncodeLe64(out + 16, fingerprint);
}

bool LoadHashFile(const std::string& path, uint16_t entries, uint16_t skipped,
                  uint64_t fingerprint, CrcStore* store) {
  FileHandle file;
  if (!OpenForReading(path, &file)) {
    ForgetHashes(store);
    return false;
  }
  uint8_t header[kHashFileHeaderSize];
  // The order matters: the store is not touched until length and header agree. The length is held
  // against the stated entries, not store->count, which is smaller when the load skipped some; 5
  // entries need 24 + 40 = 64 bytes.
  const bool fits =
      FileLength(file) ==
          static_cast<int64_t>(kHashFileHeaderSize + kHashSize * entries) &&
      ReadAt(file, 0, header, sizeof header) ==
          static_cast<int64_t>(sizeof header) &&
      HeaderFits(header, entries, fingerprint) &&
      ReadHashes(file, skipped, store);
  CloseFile(&file);
  if (!fits) ForgetHashes(store);
  return fits;
}

bool WriteHashFile(FileHandle file, const CrcStore& store,
                   uint64_t fingerprint) {
  uint8_t chunk[kHashFileHeaderSize + kChunkHashes * kHashSize];
  EncodeHashFileHeader(chunk, store.count, fingerprint);
  size_t filled = kHashFileHeaderSize;
  for (uint16_t i = 0; i < store.count; ++i) {
    // The first chunk holds the header and 1024 hashes, later ones up to 8216 / 8 = 1027, so no
    // hash is split between writes.
    if (sizeof chunk - filled < kHashSize) {
      if (WriteFull(file, chunk, filled) != filled) return false;
      filled = 0;
    }
    EncodeLe64(chunk + filled, HashAt(store, i));
    filled += kHashSize;
  }
  // Writes what is left, which for an empty table is the header alone.
  return WriteFull(file, chunk, filled) == filled && SyncFile(file);
}

}  // namespace twinsweep
