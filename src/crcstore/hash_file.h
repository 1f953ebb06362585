// The hash file: beside the tracking file, the message hash of each of its
// table's entries (scanner/message_hash.h), so that an entry loaded from
// the tracking file stands for one text, not for every text with its two
// 16-bit keys. The tracking file itself stays as other programs and older
// releases read and write it; the hash file is ours alone.
//
// Its name is the tracking file's with the file name's last extension
// replaced by ".CRX" (".CRX" added where there is none): MSGSDUPE.CRC ->
// MSGSDUPE.CRX. All numbers little-endian:
//
//   offset  size    field
//   0       8       magic "TWSXHASH"
//   8       2       format version, 1
//   10      2       0
//   12      4       entry count, the tracking file's M
//   16      8       fingerprint: XXH3-64 (seed 0) of the whole tracking
//                   file, as the save that wrote both left it
//   24      8M      the entries' hashes in table order, oldest first; 0 for
//                   an entry whose hash is unknown
//
// A hash file belongs to a tracking file only when its magic, version,
// count and fingerprint agree with that file and its length is 24 + 8M:
// a tracking file written since by anything else (another program, an
// older release, a save cut short) changes the fingerprint, and its hash
// file is then ignored, costing only the protection it gave. A save writes
// the new hash file under its name with ".NEW" added and renames it into
// place only once the tracking file is saved, so no moment pairs a
// tracking file with hashes of another.
#ifndef TWINSWEEP_CRCSTORE_HASH_FILE_H_
#define TWINSWEEP_CRCSTORE_HASH_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "crcstore/crc_store.h"
#include "platform/files.h"

namespace twinsweep {

inline constexpr size_t kHashFileHeaderSize = 24;
inline constexpr size_t kHashSize = 8;
inline constexpr uint16_t kHashFileVersion = 1;

// The hash file's path beside the tracking file at trackingPath; empty
// when that would name the tracking file itself (a tracking file whose
// name ends in ".CRX").
std::string HashFilePath(const std::string& trackingPath);

// The fingerprint of a tracking file's bytes.
uint64_t TrackingFingerprint(const uint8_t* image, size_t length);

// The 24 bytes before the hashes.
void EncodeHashFileHeader(uint8_t* out, uint32_t count, uint64_t fingerprint);

// Reads the hash file at path into the hashes of the store's entries, which
// a load has just filled from a tracking file that states `entries`
// entries, of which it skipped the oldest `skipped`, and whose bytes have
// the given fingerprint. False, every entry's hash left unknown, when the
// file is missing or does not belong to that tracking file.
bool LoadHashFile(const std::string& path, uint16_t entries, uint16_t skipped,
                  uint64_t fingerprint, CrcStore* store);

// Writes the hash file of the store's table, with the given fingerprint,
// through file (new and empty), and syncs it. False when a write or the
// sync failed (LastError() tells why).
bool WriteHashFile(FileHandle file, const CrcStore& store,
                   uint64_t fingerprint);

}  // namespace twinsweep

#endif  // TWINSWEEP_CRCSTORE_HASH_FILE_H_
