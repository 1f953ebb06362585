#include "platform/buffered_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "fixtures/packet_builder.h"

namespace twinsweep {
namespace {

struct Folder {
  std::string path = testkit::MakeTempDir("buffered-file");
  ~Folder() { testkit::RemoveTree(path); }
};

std::string RandomBytes(std::mt19937* random, size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>((*random)() & 0xFF);
  return bytes;
}

// A file read with a small capacity, so that the buffer is filled again
// often: requests of every size up to the carry room, taken in place or
// copied out, give the file's bytes in order and the right positions; the
// byte after the bytes lent out can be read and written; past the end the
// requests come back short.
TEST(BufferedFileTest, ReaderLendsAndCopiesTheFileInOrder) {
  Folder folder;
  std::mt19937 random(7);
  const std::string path = folder.path + "/in";
  const std::string contents = RandomBytes(&random, 300000);
  ASSERT_TRUE(testkit::WriteFileBytes(path, contents));
  for (size_t capacity :
       {size_t{4096}, size_t{kReaderCarryRoom}, size_t{256 * 1024}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    FileHandle file;
    ASSERT_TRUE(OpenForReading(path, &file));
    BufferedReader reader;
    AttachReader(&reader, file, capacity);
    size_t at = 0;
    while (at < contents.size()) {
      ASSERT_EQ(ReaderPosition(reader), at);
      const size_t n = 1 + random() % kReaderCarryRoom;
      const size_t expected = std::min(n, contents.size() - at);
      if (random() % 3 == 0) {
        std::string out(n, '\0');
        ASSERT_EQ(ReadBytes(&reader, out.data(), n), expected);
        ASSERT_EQ(out.substr(0, expected), contents.substr(at, expected));
      } else {
        ASSERT_EQ(EnsureBytes(&reader, n), expected);
        ASSERT_GE(HeldBytes(reader), expected);
        uint8_t* lent = ReaderData(reader);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(lent), expected),
                  contents.substr(at, expected));
        // The byte after them: changed and put back, as the key's
        // preparation does.
        const uint8_t after = lent[expected];
        lent[expected] = 0;
        lent[expected] = after;
        SkipBytes(&reader, expected);
      }
      at += expected;
    }
    EXPECT_EQ(EnsureBytes(&reader, 10), 0u);
    char byte;
    EXPECT_EQ(ReadBytes(&reader, &byte, 1), 0u);
    ASSERT_TRUE(SeekReader(&reader, 1000));
    ASSERT_EQ(EnsureBytes(&reader, 100), 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ReaderData(reader)), 100),
              contents.substr(1000, 100));
    CloseFile(&file);
  }
}

// Bytes copied and bytes taken in place from a reader's buffer, mixed:
// with small buffers, so that fills and full writer buffers come often,
// and with large ones, where a fill lends out more pieces than a flush
// gathers. The file is the bytes in order, whatever came in between, and
// the length counts every byte given.
TEST(BufferedFileTest, WriterGathersCopiesAndBytesInPlace) {
  Folder folder;
  std::mt19937 random(11);
  const std::string inPath = folder.path + "/in";
  const std::string contents = RandomBytes(&random, 1000000);
  ASSERT_TRUE(testkit::WriteFileBytes(inPath, contents));
  const struct {
    size_t readerCapacity;
    size_t writerCapacity;
    size_t largestPiece;
  } cases[] = {{8192, 1000, 300}, {256 * 1024, 256 * 1024, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("reader " + std::to_string(c.readerCapacity));
    FileHandle in;
    ASSERT_TRUE(OpenForReading(inPath, &in));
    BufferedReader reader;
    AttachReader(&reader, in, c.readerCapacity);
    const std::string outPath =
        folder.path + "/out" + std::to_string(c.readerCapacity);
    FileHandle out;
    ASSERT_TRUE(CreateExclusive(outPath, 0644, &out));
    BufferedWriter writer;
    AttachWriter(&writer, out, c.writerCapacity);
    reader.writesFromBuffer = &writer;

    std::string expected;
    size_t piecesInPlace = 0;
    while (EnsureBytes(&reader, 1) > 0) {
      const size_t n = EnsureBytes(&reader, 1 + random() % c.largestPiece);
      const uint8_t* lent = ReaderData(reader);
      const std::string bytes(reinterpret_cast<const char*>(lent), n);
      switch (random() % 3) {
        case 0:  // passed over: the next piece does not follow this one
          break;
        case 1:
          ASSERT_TRUE(WriteBytes(&writer, lent, n));
          expected += bytes;
          break;
        default:
          ASSERT_TRUE(WriteBytesInPlace(&writer, lent, n));
          expected += bytes;
          ++piecesInPlace;
          break;
      }
      SkipBytes(&reader, n);
      ASSERT_EQ(writer.length, expected.size());
    }
    ASSERT_GT(piecesInPlace * c.readerCapacity / contents.size(),
              c.readerCapacity > 8192 ? kMaxWriteSpans : 0);
    ASSERT_TRUE(FlushWriter(&writer));
    CloseFile(&out);
    CloseFile(&in);
    std::string written;
    ASSERT_TRUE(testkit::ReadFileBytes(outPath, &written));
    EXPECT_EQ(written, expected);
  }
}

// A gathered write that the file system refuses: the flush fails with the
// error, and the writer stays failed.
TEST(BufferedFileTest, WriterFailsOnAFullDevice) {
  FileHandle full;
  full.fd = open("/dev/full", O_WRONLY);
  if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
  BufferedWriter writer;
  AttachWriter(&writer, full, 4096);
  const std::string bytes(100, 'x');
  ASSERT_TRUE(WriteBytes(&writer, bytes.data(), bytes.size()));
  ASSERT_TRUE(WriteBytesInPlace(&writer, bytes.data(), bytes.size()));
  EXPECT_FALSE(FlushWriter(&writer));
  EXPECT_TRUE(writer.failed);
  EXPECT_EQ(writer.error, ENOSPC);
  EXPECT_FALSE(WriteBytesInPlace(&writer, bytes.data(), bytes.size()));
  EXPECT_FALSE(FlushWriter(&writer));
  CloseFile(&full);
}

// A writer with write-behind, given more than one step of syncs beside:
// the file holds every byte, a sync was started on the way, and none
// failed. One on a handle that cannot be synced (a pipe) reports the
// error at Finish, once; Start on a closed handle starts nothing.
TEST(BufferedFileTest, SyncsBesideTheWriterReportTheirErrors) {
  Folder folder;
  const std::string path = folder.path + "/out";
  FileHandle out;
  ASSERT_TRUE(CreateExclusive(path, 0644, &out));
  BufferedWriter writer;
  AttachWriter(&writer, out, 256 * 1024);
  writer.writeBehind = true;
  std::mt19937 random(3);
  const std::string piece = RandomBytes(&random, 1 << 20);
  const size_t pieces = kSyncBesideStep / piece.size() * 2 + 1;
  for (size_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(WriteBytes(&writer, piece.data(), piece.size()));
  }
  ASSERT_TRUE(FlushWriter(&writer));
  EXPECT_GE(writer.syncedBeside, kSyncBesideStep);
  // The caller's handle may go first: the sync works on its own.
  CloseFile(&out);
  EXPECT_EQ(FinishSyncs(&writer), 0);
  std::string written;
  ASSERT_TRUE(testkit::ReadFileBytes(path, &written));
  ASSERT_EQ(written.size(), pieces * piece.size());
  EXPECT_TRUE(written.substr(written.size() - piece.size()) == piece);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FileHandle pipeEnd;
  pipeEnd.fd = ends[1];
  SyncBeside beside;
  ASSERT_TRUE(beside.Start(pipeEnd));
  EXPECT_EQ(beside.Finish(), EINVAL);
  EXPECT_EQ(beside.Finish(), 0);
  close(ends[0]);
  close(ends[1]);
  EXPECT_FALSE(beside.Start(FileHandle()));
  EXPECT_EQ(beside.Finish(), 0);
}

}  // namespace
}  // namespace twinsweep
