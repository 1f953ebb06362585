#include "archive/packet_kind.h"

#include <memory>

#include "platform/bytes.h"

namespace twinsweep {

namespace {

constexpr int kAnyByte = -1;

struct Signature {
  PacketKind kind;
  const char* packer;
  size_t offset;
  // The bytes, kAnyByte where any byte stands; a row ends at its length.
  int bytes[6];
  size_t length;
};

// Looked at in order; the first that matches tells.
constexpr Signature kSignatures[] = {
    {PacketKind::kZipArchive, "ZIP", 0, {'P', 'K', 0x03, 0x04}, 4},
    {PacketKind::kZipArchive, "ZIP", 0, {'P', 'K', 0x05, 0x06}, 4},
    {PacketKind::kOtherPacker, "ARJ", 0, {0x60, 0xEA}, 2},
    {PacketKind::kOtherPacker, "LHA", 2, {'-', 'l', 'h', kAnyByte, '-'}, 5},
    {PacketKind::kOtherPacker, "LHA", 2, {'-', 'l', 'z', kAnyByte, '-'}, 5},
    {PacketKind::kOtherPacker, "RAR", 0, {'R', 'a', 'r', '!', 0x1A, 0x07}, 6},
    {PacketKind::kOtherPacker,
     "7-Zip",
     0,
     {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C},
     6},
    {PacketKind::kOtherPacker, "ZOO", 20, {0xDC, 0xA7, 0xC4, 0xFD}, 4},
    {PacketKind::kOtherPacker, "gzip", 0, {0x1F, 0x8B}, 2},
    {PacketKind::kOtherPacker, "bzip2", 0, {'B', 'Z', 'h'}, 3},
    {PacketKind::kOtherPacker,
     "xz",
     0,
     {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00},
     6},
    {PacketKind::kOtherPacker, "zstd", 0, {0x28, 0xB5, 0x2F, 0xFD}, 4},
};

bool Matches(const Signature& signature, const uint8_t* head, size_t size) {
  if (size < signature.offset || size - signature.offset < signature.length) {
    return false;
  }
  for (size_t i = 0; i < signature.length; ++i) {
    const int want = signature.bytes[i];
    if (want != kAnyByte && head[signature.offset + i] != want) return false;
  }
  return true;
}

// An end-of-central-directory record: its signature, 22 bytes, and the
// comment whose length it states running exactly to the end of the file
// (the tail ends where the file does). Four bytes alike elsewhere in a
// message file are text, not an archive.
bool HoldsEndOfCentralDirectory(const uint8_t* tail, size_t size) {
  constexpr size_t kRecordLength = 22;
  constexpr size_t kCommentLengthAt = 20;
  for (size_t i = 0; size - i >= kRecordLength; ++i) {
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 0x05 &&
        tail[i + 3] == 0x06 &&
        size - i - kRecordLength == DecodeLe16(tail + i + kCommentLengthAt)) {
      return true;
    }
  }
  return false;
}

}  // namespace

PacketContent RecognizePacket(const uint8_t* head, size_t headSize,
                              const uint8_t* tail, size_t tailSize) {
  PacketContent content;
  for (const Signature& signature : kSignatures) {
    if (Matches(signature, head, headSize)) {
      content.kind = signature.kind;
      if (signature.kind == PacketKind::kOtherPacker) {
        content.packer = signature.packer;
      }
      return content;
    }
  }
  if (HoldsEndOfCentralDirectory(tail, tailSize)) {
    content.kind = PacketKind::kPrefixedArchive;
  }
  return content;
}

bool RecognizeOpenPacket(FileHandle file, uint64_t length,
                         PacketContent* content) {
  uint8_t head[kPacketHeadSize];
  const size_t headSize =
      length < kPacketHeadSize ? static_cast<size_t>(length) : kPacketHeadSize;
  const size_t tailSize =
      length < kPacketTailSize ? static_cast<size_t>(length) : kPacketTailSize;
  // Once per run: the tail is too large for the stack of a small thread.
  std::unique_ptr<uint8_t[]> tail(new uint8_t[tailSize == 0 ? 1 : tailSize]);
  if (ReadAt(file, 0, head, headSize) != static_cast<int64_t>(headSize) ||
      ReadAt(file, length - tailSize, tail.get(), tailSize) !=
          static_cast<int64_t>(tailSize)) {
    return false;
  }
  *content = RecognizePacket(head, headSize, tail.get(), tailSize);
  return true;
}

Failure PackedPacketFailure(const PacketContent& content,
                            const std::string& path) {
  if (content.kind == PacketKind::kOtherPacker) {
    return ReasonFailure(
        ExitCode::kFileError,
        std::string("The packet is packed with ") + content.packer +
            "; unpack it first",
        "cannot process packet", path,
        std::string("it begins with the signature of ") + content.packer);
  }
  return ReasonFailure(
      ExitCode::kFileError,
      "The packet is a self-extracting or prefixed archive; unpack it first",
      "cannot process packet", path,
      "it ends in a ZIP archive's central directory but does not begin with "
      "the archive's first member");
}

}  // namespace twinsweep
