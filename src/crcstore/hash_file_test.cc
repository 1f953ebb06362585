/*
 * Checks the hash file's name, its exact bytes, which files a load refuses, and a round trip
 * longer than one chunk. HashFileBytes builds the files with the real header encoder, so the test
 * against literal bytes is what pins the format for the others. The tests that touch the disk
 * share a fixture that gives each its own temporary folder.
 */
#include "crcstore/hash_file.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

namespace fs = std::filesystem;

// The folders with dots show that only the file name loses its extension, and ".crc" that a name
// may be nothing but extension.
TEST(HashFileTest, PathBesideTheTrackingFile) {
  struct Case {
    const char* tracking;
    const char* hashes;  // "": no hash file
  } cases[] = {
      {"MSGSDUPE.CRC", "MSGSDUPE.CRX"},
      {"/var/spool/qwk/MSGSDUPE.CRC", "/var/spool/qwk/MSGSDUPE.CRX"},
      {"dupes", "dupes.CRX"},
      {"MSGSDUPE.", "MSGSDUPE.CRX"},
      {"archive.tar.gz", "archive.tar.CRX"},
      {".crc", ".CRX"},
      {"nodes.d/dupes", "nodes.d/dupes.CRX"},
      {"a.b/c.d/x.crc", "a.b/c.d/x.CRX"},
      {"x.crx", "x.CRX"},  // names tell the case apart here
      {"MSGSDUPE.CRX", ""},
      {"dir/.CRX", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashFilePath(c.tracking), c.hashes) << c.tracking;
  }
}

std::string Le64(uint64_t value) {
  uint8_t b[8];
  EncodeLe64(b, value);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// A hash file's bytes: the header, then the hashes.
std::string HashFileBytes(uint32_t count, uint64_t fingerprint,
                          const std::vector<uint64_t>& hashes) {
  // The count is written as given, whatever the number of hashes, so a test can build a file whose
  // header and length disagree.
  uint8_t header[kHashFileHeaderSize];
  EncodeHashFileHeader(header, count, fingerprint);
  std::string bytes(reinterpret_cast<char*>(header), sizeof header);
  for (uint64_t hash : hashes) bytes += Le64(hash);
  return bytes;
}

TEST(HashFileTest, HeaderAndFingerprintByteForByte) {
  // The length 32 is spelled out because the literal holds zero bytes, which would otherwise end
  // the string early. It is the 24-byte header and one hash, though the count says 3.
  EXPECT_EQ(HashFileBytes(3, 0x0102030405060708ull, {0x1122334455667788ull}),
            std::string("TWSXHASH"
                        "\x01\x00"
                        "\x00\x00"
                        "\x03\x00\x00\x00"
                        "\x08\x07\x06\x05\x04\x03\x02\x01"
                        "\x88\x77\x66\x55\x44\x33\x22\x11",
                        32));
  const std::string tracking("\x00\x01\x00\x00\x00\x00", 6);
  EXPECT_EQ(
      TrackingFingerprint(reinterpret_cast<const uint8_t*>(tracking.data()),
                          tracking.size()),
      XXH3_64bits(tracking.data(), tracking.size()));
}

class HashFileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test's name keep runs going on at the same time out of each
    // other's folders.
    std::random_device seed;
    dir_ = fs::temp_directory_path() /
           ("twinsweep_crx_" + std::to_string(seed()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "MSGSDUPE.CRX").string();
  }
  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw and so does not fail the
    // test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Write(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string path_;
};

constexpr uint64_t kPrint = 0xF1F2F3F4F5F6F7F8ull;

// A store of n entries as a load leaves it, each hash set to 99.
void LoadedStore(CrcStore* store, uint16_t n) {
  // 99 is neither the unknown hash nor one in the files the refusal cases build, so an entry that
  // LoadHashFile failed to touch shows up.
  ASSERT_TRUE(Allocate(store, 100));
  store->count = n;
  for (uint16_t i = 0; i < n; ++i) SetHash(store, i, 99);
}

// A hash file belongs to the tracking file just read only when all of it
// agrees; else every entry's hash is unknown.
TEST_F(HashFileIoTest, LoadsOnlyAFileThatBelongs) {
  const std::vector<uint64_t> hashes = {10, 0, 12, 13, 14};
  const std::string good = HashFileBytes(5, kPrint, hashes);
  // The three spoiled copies each change one byte and keep the length of 64, so only the header
  // check can refuse them.
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string version2 = good;
  version2[8] = 2;
  std::string notZero = good;
  notZero[11] = 1;
  struct Case {
    const char* name;
    std::string bytes;  // "-": no file at all
    uint16_t stated;    // M of the tracking file
    uint16_t kept;      // the entries the load kept, the newest
    bool loads;
  } cases[] = {
      {"belongs", good, 5, 5, true},
      {"oldest two skipped by the load", good, 5, 3, true},
      {"missing", "-", 5, 5, false},
      {"a byte short", good.substr(0, good.size() - 1), 5, 5, false},
      {"a hash short", good.substr(0, good.size() - 8), 5, 5, false},
      {"header only", good.substr(0, 24), 5, 5, false},
      {"empty", "", 5, 5, false},
      {"a byte more", good + "x", 5, 5, false},
      {"count says another table", HashFileBytes(4, kPrint, {10, 0, 12, 13}), 5,
       5, false},
      {"count and length say 6", HashFileBytes(6, kPrint, {1, 2, 3, 4, 5, 6}),
       5, 5, false},
      {"another tracking file", HashFileBytes(5, kPrint ^ 1, hashes), 5, 5,
       false},
      {"foreign magic", badMagic, 5, 5, false},
      {"version 2", version2, 5, 5, false},
      {"bytes 10 and 11 not 0", notZero, 5, 5, false},
      {"no entries", HashFileBytes(0, kPrint, {}), 0, 0, true},
  };
  for (const Case& c : cases) {
    // Each case starts without a file; otherwise "missing" would find the one left by the case
    // before.
    fs::remove(path_);
    if (std::string(c.bytes) != "-") Write(c.bytes);
    CrcStore store;
    LoadedStore(&store, c.kept);
    EXPECT_EQ(
        LoadHashFile(path_, c.stated, static_cast<uint16_t>(c.stated - c.kept),
                     kPrint, &store),
        c.loads)
        << c.name;
    for (uint16_t i = 0; i < c.kept; ++i) {
      // With 5 stated and 3 kept, entry 0 must get hashes[2], which is 12: the skipped hashes are
      // the oldest, at the front of the file.
      const uint64_t expected =
          c.loads ? hashes[c.stated - c.kept + i] : kUnknownHash;
      EXPECT_EQ(HashAt(store, i), expected) << c.name << " entry " << i;
    }
  }
  // Not a regular file: a folder under the name.
  fs::remove(path_);
  fs::create_directory(path_);
  CrcStore store;
  LoadedStore(&store, 1);
  // The one entry starts at 99, so the check after this shows that the failed load cleared it.
  EXPECT_FALSE(LoadHashFile(path_, 1, 0, kPrint, &store));
  EXPECT_EQ(HashAt(store, 0), kUnknownHash);
}

// A table larger than the chunks the file is written and read in, its ring
// of hashes moved on by drops, comes back in table order.
TEST_F(HashFileIoTest, WritesTheTableInOrderAndReadsItBack) {
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 3000));
  std::vector<uint64_t> expected;
  // Every hash is different and none is 0, so a swapped, repeated or unset entry cannot pass for
  // the right one.
  for (uint64_t i = 0; i < 2990; ++i) {
    Append(&store, {static_cast<uint16_t>(i), 0, 0}, i * 7919 + 1);
  }
  // Leaves 1990 entries, which take two chunks each way: 1024 and then 966.
  DropOldest(&store, 1000);
  for (uint16_t i = 0; i < store.count; ++i) {
    expected.push_back(HashAt(store, i));
  }
  FileHandle file;
  ASSERT_EQ(CreateOwnedFile(path_, 0644, &file), OwnedResult::kDone);
  ASSERT_TRUE(WriteHashFile(file, store, kPrint));
  CloseFile(&file);
  // Comparing with bytes built in one piece catches a fault at the seam between chunks even if
  // reading would undo it.
  EXPECT_EQ(Read(), HashFileBytes(store.count, kPrint, expected));

  CrcStore loaded;
  ASSERT_TRUE(Allocate(&loaded, 3000));
  // LoadHashFile fills as many hashes as the store's count says and does not set the count, so it
  // is set here as a load of the tracking file would.
  loaded.count = store.count;
  ASSERT_TRUE(LoadHashFile(path_, store.count, 0, kPrint, &loaded));
  for (uint16_t i = 0; i < loaded.count; ++i) {
    ASSERT_EQ(HashAt(loaded, i), expected[i]) << "entry " << i;
  }
}

}  // namespace
}  // namespace twinsweep
