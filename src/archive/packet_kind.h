// What a packet file is, told by its content whatever its name: a QWK
// message file, a ZIP archive holding one (a QWK packet as it travels), or
// something the program does not unpack and refuses.
//
// The signatures, by offset from the start of the file:
//
//   ZIP     "PK" 03 04 (a local file header) or "PK" 05 06 (an empty
//           archive) at 0
//   ARJ     60 EA at 0
//   LHA     "-lh?-" or "-lz?-" at 2 (? any byte: the method)
//   RAR     "Rar!" 1A 07 at 0
//   7-Zip   37 7A BC AF 27 1C at 0
//   ZOO     DC A7 C4 FD at 20
//   gzip    1F 8B at 0
//   bzip2   "BZh" at 0
//   xz      FD 37 7A 58 5A 00 at 0
//   zstd    28 B5 2F FD at 0
//
// A file that begins with none of these but holds an end-of-central-
// directory record ("PK" 05 06) near its end is a ZIP archive behind
// something else, a self-extracting program or a prefix, and is refused as
// well. Everything else is a message file.
#ifndef TWINSWEEP_ARCHIVE_PACKET_KIND_H_
#define TWINSWEEP_ARCHIVE_PACKET_KIND_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/failure.h"
#include "platform/files.h"

namespace twinsweep {

enum class PacketKind {
  kMessageFile,      // 128-byte records, read as they are
  kZipArchive,       // a ZIP archive beginning with its first member
  kOtherPacker,      // packed with another archiver or compressor
  kPrefixedArchive,  // a ZIP archive behind a program or other prefix
};

struct PacketContent {
  PacketKind kind = PacketKind::kMessageFile;
  // kOtherPacker: the packer's name as the refusal shows it ("ARJ").
  const char* packer = nullptr;
};

// The start of the file that is looked at: enough for every signature.
inline constexpr size_t kPacketHeadSize = 32;
// The end of the file searched for an end-of-central-directory record: its
// 22 bytes and the longest archive comment (65,535 bytes) after them.
inline constexpr size_t kPacketTailSize = 22 + 65535;

// head: the first min(length, kPacketHeadSize) bytes of the file; tail: its
// last min(length, kPacketTailSize) bytes (the two overlap in a short
// file). A pure function of the bytes.
PacketContent RecognizePacket(const uint8_t* head, size_t headSize,
                              const uint8_t* tail, size_t tailSize);

// Reads the start and the end of an open file of the given length (without
// moving its position) and recognises it. False when they cannot be read
// (a read error, or a file shorter than length).
bool RecognizeOpenPacket(FileHandle file, uint64_t length,
                         PacketContent* content);

// The refusal of a packet that has to be unpacked by hand (kOtherPacker,
// kPrefixedArchive), exit code 4:
//   "The packet is packed with ARJ; unpack it first"
//   "The packet is a self-extracting or prefixed archive; unpack it first"
Failure PackedPacketFailure(const PacketContent& content,
                            const std::string& path);

}  // namespace twinsweep

#endif  // TWINSWEEP_ARCHIVE_PACKET_KIND_H_
