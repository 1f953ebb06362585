/*
 * Feeds byte strings, then files on disk, to the packet recogniser and checks the kind it reports
 * and the words of the refusal. The first test passes in-memory bytes through SeeBytes, which cuts
 * a head and a tail from them, so one table row covers both the classification and the user's
 * line. The second writes files and goes through RecognizeOpenPacket, where the length handed in
 * decides which bytes are read. The last checks the exit code and the diagnostic, which SeeBytes
 * does not look at.
 */
#include "archive/packet_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/packet_builder.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

namespace tk = twinsweep::testkit;

// A string literal with its NUL bytes, without the terminator.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the terminator, so "PK\5\6" has N = 5 and gives 4 bytes. The length has to be passed:
  // built from the pointer alone, the string would stop at its first NUL.
  return std::string(literal, N - 1);
}

// The pointer is borrowed from the string and holds just as long as that string lives unchanged.
const uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// What a file of these bytes is taken for, and the line that refuses it
// (empty when it is not refused).
struct Seen {
  PacketKind kind;
  std::string line;
};

// Cuts head and tail by the same limits as RecognizeOpenPacket. For the 126-byte program stub case
// the head is the first 32 bytes and the tail is the whole file, so the two overlap.
Seen SeeBytes(const std::string& bytes) {
  const size_t head =
      bytes.size() < kPacketHeadSize ? bytes.size() : kPacketHeadSize;
  const size_t tail =
      bytes.size() < kPacketTailSize ? bytes.size() : kPacketTailSize;
  PacketContent content = RecognizePacket(
      Data(bytes), head, Data(bytes) + bytes.size() - tail, tail);
  Seen seen{content.kind, ""};
  // PackedPacketFailure words any kind other than kOtherPacker as a prefixed archive, so it is
  // asked just for the two kinds that are refused.
  if (content.kind == PacketKind::kOtherPacker ||
      content.kind == PacketKind::kPrefixedArchive) {
    seen.line = PackedPacketFailure(content, "P").line;
  }
  return seen;
}

std::string PackedWith(const char* name) {
  return std::string("The packet is packed with ") + name + "; unpack it first";
}

const char kPrefixed[] =
    "The packet is a self-extracting or prefixed archive; unpack it first";

// The empty archive: an end-of-central-directory record and nothing else.
const std::string kEmptyZip = Bytes("PK\5\6") + std::string(18, '\0');

TEST(PacketKindTest, SignaturesAtTheStartTellTheKind) {
  // The text is 17 bytes long; 1A and two NULs bring it to 20, which puts DC A7 C4 FD at the
  // offset the signature table gives. Dropping the first byte, as a later case does, moves them to
  // 19, where they no longer count.
  const std::string zoo =
      Bytes("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD\x22\0\0\0");
  struct Case {
    const char* name;
    std::string bytes;
    PacketKind kind;
    std::string line;
  };
  // The comment-length cases turn on one number. The record starts at 1 in a file of 27 bytes, so
  // 27 - 1 - 22 = 4 bytes follow it: a stated length of 4 matches, 5 does not. In the message file
  // case the two bytes read as the length are "xx", 0x7878, while 382 bytes follow, so the search
  // goes on and finds nothing.
  const Case cases[] = {
      {"ZIP local header", Bytes("PK\3\4\x14\0\0\0\x08\0"),
       PacketKind::kZipArchive, ""},
      {"empty ZIP", kEmptyZip, PacketKind::kZipArchive, ""},
      {"ARJ", Bytes("\x60\xEA\x29\0\x1E\x06"), PacketKind::kOtherPacker,
       PackedWith("ARJ")},
      {"LHA -lh5-", Bytes("\x24\x5F-lh5-\x10\0"), PacketKind::kOtherPacker,
       PackedWith("LHA")},
      {"LHA -lz4-", Bytes("\x24\x5F-lz4-\x10\0"), PacketKind::kOtherPacker,
       PackedWith("LHA")},
      {"RAR 4", Bytes("Rar!\x1A\x07\0\xCF"), PacketKind::kOtherPacker,
       PackedWith("RAR")},
      {"RAR 5", Bytes("Rar!\x1A\x07\x01\0"), PacketKind::kOtherPacker,
       PackedWith("RAR")},
      {"7-Zip", Bytes("7z\xBC\xAF\x27\x1C\0\x04"), PacketKind::kOtherPacker,
       PackedWith("7-Zip")},
      {"ZOO", zoo, PacketKind::kOtherPacker, PackedWith("ZOO")},
      {"gzip", Bytes("\x1F\x8B\x08\0"), PacketKind::kOtherPacker,
       PackedWith("gzip")},
      {"bzip2", Bytes("BZh91AY&SY"), PacketKind::kOtherPacker,
       PackedWith("bzip2")},
      {"xz", Bytes("\xFD\x37\x7A\x58\x5A\0\0\x04"), PacketKind::kOtherPacker,
       PackedWith("xz")},
      {"zstd", Bytes("\x28\xB5\x2F\xFD\x24\x05"), PacketKind::kOtherPacker,
       PackedWith("zstd")},
      // Near misses are message files.
      {"nothing", "", PacketKind::kMessageFile, ""},
      {"producer's record", tk::FirstRecord(), PacketKind::kMessageFile, ""},
      {"PK and three bytes", Bytes("PK\3"), PacketKind::kMessageFile, ""},
      {"spanned-archive marker", Bytes("PK\7\x08PK\3\4"),
       PacketKind::kMessageFile, ""},
      {"-lh5- at the start", Bytes("-lh5-\0\0\0"), PacketKind::kMessageFile,
       ""},
      {"-lh5- cut short", Bytes("\x24\x5F-lh5"), PacketKind::kMessageFile, ""},
      {"ZOO one byte early", zoo.substr(1), PacketKind::kMessageFile, ""},
      {"RAR without 07", Bytes("Rar!\x1A\x08"), PacketKind::kMessageFile, ""},
      {"one byte of gzip", Bytes("\x1F"), PacketKind::kMessageFile, ""},
      {"xz without its NUL", Bytes("\xFD\x37\x7A\x58\x5A\x01"),
       PacketKind::kMessageFile, ""},
      // The end of the central directory somewhere in a file that does not
      // begin with a local header.
      {"program stub before an archive",
       Bytes("MZ\x90\0") + std::string(100, 'x') + kEmptyZip,
       PacketKind::kPrefixedArchive, kPrefixed},
      {"the record alone, one byte in", " " + kEmptyZip,
       PacketKind::kPrefixedArchive, kPrefixed},
      {"three bytes of the record", " " + kEmptyZip.substr(0, 3),
       PacketKind::kMessageFile, ""},
      // The signature inside a message's text: no comment length that
      // runs to the end.
      {"the signature in a message file",
       std::string(256, ' ') + Bytes("PK\5\6") + std::string(400, 'x'),
       PacketKind::kMessageFile, ""},
      {"a record whose comment runs past the end",
       " " + kEmptyZip.substr(0, 20) + Bytes("\x05\0") + "abcd",
       PacketKind::kMessageFile, ""},
      {"a record and its comment",
       " " + kEmptyZip.substr(0, 20) + Bytes("\x04\0") + "abcd",
       PacketKind::kPrefixedArchive, kPrefixed},
  };
  // The line is compared for the accepted kinds too, where it has to be empty.
  for (const Case& c : cases) {
    Seen seen = SeeBytes(c.bytes);
    EXPECT_EQ(seen.kind, c.kind) << c.name;
    EXPECT_EQ(seen.line, c.line) << c.name;
  }
}

// The record is looked for as far back as an archive with the longest
// comment puts it, and no further; the file is read where it stands.
TEST(PacketKindTest, OpenFileIsSearchedOverTheLastArchiveRecordsReach) {
  const std::string dir = tk::MakeTempDir("packet-kind");
  ASSERT_FALSE(dir.empty());
  const std::string longestComment(65535, 'c');
  // The record stating that comment's length.
  const std::string recordOfLongest =
      kEmptyZip.substr(0, 20) + Bytes("\xFF\xFF");
  struct Case {
    const char* name;
    std::string bytes;
    PacketKind kind;
  };
  // The longest tail is 22 + 65,535 = 65,557 bytes. In the first case the record starts exactly at
  // the tail's first byte; one more byte at the end pushes its 'P' out of the tail. The
  // 200,004-byte archive is told by its head alone, before the tail is searched.
  const Case cases[] = {
      {"record as far back as it can stand",
       tk::FirstRecord() + recordOfLongest + longestComment,
       PacketKind::kPrefixedArchive},
      {"record one byte further back",
       tk::FirstRecord() + recordOfLongest + longestComment + "c",
       PacketKind::kMessageFile},
      {"short file", Bytes("MZ") + kEmptyZip, PacketKind::kPrefixedArchive},
      {"empty file", "", PacketKind::kMessageFile},
      {"archive", Bytes("PK\3\4") + std::string(200000, '\0'),
       PacketKind::kZipArchive},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/ID.QWK";
    ASSERT_TRUE(tk::WriteFileBytes(path, c.bytes)) << c.name;
    FileHandle file;
    ASSERT_TRUE(OpenForReading(path, &file)) << c.name;
    PacketContent content;
    // The length comes from the caller and is not asked of the file. The empty file passes as
    // well: both reads then want 0 bytes at offset 0.
    EXPECT_TRUE(RecognizeOpenPacket(file, c.bytes.size(), &content)) << c.name;
    EXPECT_EQ(content.kind, c.kind) << c.name;
    // A length the file does not have is a read that fails.
    EXPECT_FALSE(RecognizeOpenPacket(file, c.bytes.size() + 1, &content))
        << c.name;
    // The next case writes to the same path, so the handle is given back first.
    CloseFile(&file);
  }
  tk::RemoveTree(dir);
}

// The user's line is covered by SeeBytes; here it is the exit code and the diagnostic, which
// carries the path and the reason.
TEST(PacketKindTest, RefusalSaysWhatWasFound) {
  PacketContent arj{PacketKind::kOtherPacker, "ARJ"};
  Failure failure = PackedPacketFailure(arj, "mail/ID.QWK");
  EXPECT_EQ(failure.code, ExitCode::kFileError);
  EXPECT_EQ(DiagnosticLine(failure),
            "twnsweep: cannot process packet 'mail/ID.QWK': it begins with "
            "the signature of ARJ");
  // The packer may stay null for this kind, since the wording for prefixed archives does not use
  // it. For kOtherPacker it is joined to a string and must point to a name.
  PacketContent prefixed{PacketKind::kPrefixedArchive, nullptr};
  failure = PackedPacketFailure(prefixed, "ID.EXE");
  EXPECT_EQ(failure.code, ExitCode::kFileError);
  EXPECT_EQ(DiagnosticLine(failure),
            "twnsweep: cannot process packet 'ID.EXE': it ends in a ZIP "
            "archive's central directory but does not begin with the "
            "archive's first member");
}

}  // namespace
}  // namespace twinsweep
