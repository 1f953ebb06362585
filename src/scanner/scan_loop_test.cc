#include "scanner/scan_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crcstore/crc_store.h"
#include "fixtures/packet_builder.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "qwk/first_record.h"
#include "scanner/packet_files.h"
#include "scanner/scan_marker.h"

namespace twinsweep {
namespace {

using testkit::AppendMessage;
using testkit::AppendRaw;
using testkit::Message;
using testkit::TextMessage;

void Discard(const char*, size_t) {}

struct Folder {
  std::string path = testkit::MakeTempDir("scan-loop");
  ~Folder() { testkit::RemoveTree(path); }
};

// A remove-mode scan of the packet at path, with an offset map, as a run
// makes it; the new file is written out and left under the temporary name.
struct MappedScan {
  PacketFiles files;
  OffsetMap map;
  std::string newFile;
  uint32_t duplicates = 0;
};

void ScanWithMap(const std::string& path, int16_t dc, MappedScan* out) {
  ASSERT_TRUE(OpenPacket(path, /*keepMode=*/false, &out->files).ok());
  StartOffsetMap(&out->map, path + ".MAP", 2);
  MessageOutput output;
  output.newFile = &out->files.writer;
  output.newFilePath = out->files.tempName;
  output.map = &out->map;
  auto message = std::make_unique<MessageRecord>();
  FirstRecord first;
  ASSERT_TRUE(
      CheckScanMarker(&out->files, &output, &first, message.get()).ok());
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  ScanSettings settings;
  settings.dc = dc;
  ScanInput input;
  input.reader = &out->files.reader;
  input.file = out->files.input;
  input.length = out->files.inputLength;
  input.path = out->files.inputPath;
  Scan scan = MakeScan(settings, input, &store, &output, message.get());
  scan.lastProgressTime = INT64_MAX;
  ASSERT_TRUE(ScanMessages(&scan).ok());
  out->duplicates = scan.counters.duplicatesFound;
  ASSERT_TRUE(WriteScanMarker(&out->files, &first).ok());
  ASSERT_TRUE(SyncNewPacket(&out->files).ok());
  ASSERT_TRUE(FinishOffsetMap(&out->map).ok());
  ASSERT_TRUE(testkit::ReadFileBytes(out->files.tempName, &out->newFile));
}

// Every record offset of the input looked up: the header records in
// `mapped` are found, each pointing at a record of the new file that holds
// the conference word the map gives and the input record's bytes but for
// the fields a run changes (To, the conference word); every other offset
// (a dropped message, a body record, the trailing piece, beyond the end)
// is not found.
void ExpectMap(MappedScan* scan, const std::string& input,
               const std::set<uint64_t>& mapped) {
  for (uint64_t old = 0; old <= input.size() + kRecordSize;
       old += kRecordSize) {
    SCOPED_TRACE("offset " + std::to_string(old));
    MappedRecord record;
    const LookUp result =
        LookUpOffset(&scan->map, static_cast<uint32_t>(old), &record);
    if (mapped.count(old) == 0) {
      EXPECT_EQ(result, LookUp::kAbsent);
      continue;
    }
    ASSERT_EQ(result, LookUp::kFound);
    ASSERT_LE(record.newOffset + kRecordSize, scan->newFile.size());
    const std::string written = scan->newFile.substr(record.newOffset, 128);
    const std::string read = input.substr(old, 128);
    const auto* bytes = reinterpret_cast<const uint8_t*>(written.data());
    EXPECT_EQ(DecodeLe16(bytes + kConferenceOffset), record.conference);
    EXPECT_EQ(written.substr(0, kToOffset), read.substr(0, kToOffset));
    EXPECT_EQ(written.substr(kToOffset + kToSize, 123 - kToOffset - kToSize),
              read.substr(kToOffset + kToSize, 123 - kToOffset - kToSize));
  }
}

// The offset map a remove-mode scan fills holds every header record the
// new file gets, whatever its kind, and nothing else: messages kept,
// moved (DC) or passed on to a door, header-only records, oversize
// messages, a netstatus record and the whole records after it; then the
// same packet resumed by its scan marker with messages added.
TEST(ScanLoopTest, OffsetMapHoldsEveryHeaderRecordWritten) {
  SetConsoleSinkForTesting(Discard);
  std::string packet = testkit::FirstRecord();
  std::set<uint64_t> headers;  // every header record of the input
  std::set<uint64_t> repeats;  // of them, the repeats a scan judges
  auto add = [&](const Message& m, bool repeat = false) {
    headers.insert(packet.size());
    if (repeat) repeats.insert(packet.size());
    AppendMessage(&packet, m);
  };
  add(TextMessage(1, 1));
  add(TextMessage(2, 4001));
  add(TextMessage(1, 1), true);
  Message vote = TextMessage(3, 7);
  vote.rawBody = "";
  vote.rawBlockCount = "1";
  add(vote);
  add(TextMessage(4, 2, "QMAIL"));
  add(TextMessage(4, 2, "QMAIL"));
  Message blank = TextMessage(5, 0);
  blank.rawConference = "  ";
  blank.rawNumber = "12";
  add(blank);
  Message oversize = TextMessage(6, 3);
  oversize.rawBody = testkit::FillerText(189 * kRecordSize, "oversize");
  add(oversize);
  add(TextMessage(2, 4001), true);
  Message netstatus = TextMessage(7, 9);
  netstatus.rawBlockCount = "0";
  netstatus.rawBody = "";
  add(netstatus);
  const uint64_t remainderStart = packet.size();
  testkit::AppendFillRecords(&packet, 3, 'r');
  for (uint64_t o = remainderStart; o < packet.size(); o += kRecordSize) {
    headers.insert(o);
  }
  AppendRaw(&packet, std::string(50, 't'));

  for (const int16_t dc : {int16_t{-1}, int16_t{-5}}) {
    SCOPED_TRACE("DC " + std::to_string(dc));
    Folder folder;
    const std::string path = folder.path + "/MESSAGES.DAT";
    ASSERT_TRUE(testkit::WriteFileBytes(path, packet));
    MappedScan scan;
    ScanWithMap(path, dc, &scan);
    EXPECT_EQ(scan.duplicates, 2u);
    std::set<uint64_t> mapped = headers;
    if (dc == -1) {
      for (uint64_t o : repeats) mapped.erase(o);
    }
    ExpectMap(&scan, packet, mapped);

    if (dc != -1) continue;
    // The new packet, marked, with a message added after it twice: the
    // part scanned before stays where it is (the netstatus record and its
    // remainder among it), and the added repeat is dropped.
    std::set<uint64_t> resumedMapped;
    for (uint64_t old : mapped) {
      MappedRecord record;
      ASSERT_EQ(LookUpOffset(&scan.map, static_cast<uint32_t>(old), &record),
                LookUp::kFound);
      resumedMapped.insert(record.newOffset);
    }
    std::string resumed = scan.newFile;
    resumedMapped.insert(resumed.size());
    AppendMessage(&resumed, TextMessage(8, 1));
    AppendMessage(&resumed, TextMessage(8, 1));
    const std::string resumedPath = folder.path + "/resumed/MESSAGES.DAT";
    std::filesystem::create_directories(folder.path + "/resumed");
    ASSERT_TRUE(testkit::WriteFileBytes(resumedPath, resumed));
    MappedScan again;
    ScanWithMap(resumedPath, -1, &again);
    EXPECT_EQ(again.duplicates, 1u);
    ExpectMap(&again, resumed, resumedMapped);
  }
  SetConsoleSinkForTesting(nullptr);
}

// A packet of several times the input buffer, messages of every size
// standing across its fills: new ones (with NUL bytes in the body and the
// To field in small letters, which the run changes where they stand),
// repeats, door messages, header-only records, an oversize message, and a
// last message cut short by the end of the file. The new file holds each
// as the run is to write it, dropped repeats left out or moved repeats in
// the DC conference, and the map every header record written.
TEST(ScanLoopTest, NewFileAcrossManyBufferFills) {
  SetConsoleSinkForTesting(Discard);
  std::mt19937 random(515);
  for (const int16_t dc : {int16_t{-1}, int16_t{5}}) {
    SCOPED_TRACE("DC " + std::to_string(dc));
    std::string packet = testkit::FirstRecord();
    std::string expected;  // the new file after its first record
    std::set<uint64_t> mapped;
    std::vector<Message> recent;  // new messages a repeat may copy
    auto add = [&](const Message& m, const std::string& written) {
      mapped.insert(packet.size());
      AppendMessage(&packet, m);
      expected += written;
    };
    for (int n = 1; packet.size() < 5 * kFileBufferSize; ++n) {
      const auto what = random() % 20;
      if (what < 3 && !recent.empty()) {
        Message repeat = recent[random() % recent.size()];
        repeat.number = n;
        const std::string bytes = testkit::MessageBytes(repeat);
        if (dc == -1) {
          AppendMessage(&packet, repeat);
          continue;
        }
        std::string moved = testkit::JudgedForm(bytes);
        moved[kConferenceOffset] = static_cast<char>(dc);
        moved[kConferenceOffset + 1] = 0;
        add(repeat, moved);
      } else if (what == 3) {
        Message door = TextMessage(n, 2, "qmail");
        door.rawBody = std::string("ADD 7\xE3\0", 7);
        add(door, testkit::MessageBytes(door));
      } else if (what == 4) {
        Message vote = TextMessage(n, 3);
        vote.rawBody = "";
        add(vote, testkit::MessageBytes(vote));
      } else {
        Message m = TextMessage(n, static_cast<uint16_t>(random() % 4), "Pat");
        const size_t records = 1 + random() % kMaxBodyRecords;
        std::string body = testkit::FillerText(records * kRecordSize,
                                               "message " + std::to_string(n));
        body[random() % body.size()] = '\0';
        m.rawBody = body;
        add(m, testkit::JudgedForm(testkit::MessageBytes(m)));
        recent.push_back(m);
        if (recent.size() > 20) recent.erase(recent.begin());
      }
      if (n == 300) {
        Message oversize = TextMessage(n, 1);
        oversize.rawBody = testkit::FillerText(200 * kRecordSize, "oversize");
        add(oversize, testkit::MessageBytes(oversize));
      }
    }
    // Cut inside its body: kept with the missing part blank.
    Message last = TextMessage(99999, 1, "pat");
    last.rawBody = testkit::FillerText(10 * kRecordSize, "last");
    std::string whole = testkit::MessageBytes(last);
    mapped.insert(packet.size());
    packet += whole.substr(0, 5 * kRecordSize + 17);
    std::string blanked = whole.substr(0, 5 * kRecordSize + 17);
    blanked.resize(whole.size(), ' ');
    expected += testkit::JudgedForm(blanked);

    Folder folder;
    const std::string path = folder.path + "/MESSAGES.DAT";
    ASSERT_TRUE(testkit::WriteFileBytes(path, packet));
    MappedScan scan;
    ScanWithMap(path, dc, &scan);
    ASSERT_EQ(scan.newFile.size(), kRecordSize + expected.size());
    EXPECT_TRUE(scan.newFile.substr(kRecordSize) == expected);
    ExpectMap(&scan, packet, mapped);
  }
  SetConsoleSinkForTesting(nullptr);
}

// A read of the packet that fails (here: the packet is a folder, whose
// read reports EISDIR) is a failure of the scan, not the packet's end:
// taken for the end, the rest of the packet would be marked as scanned or
// dropped from the new file.
TEST(ScanLoopTest, ReadErrorEndsTheScanAsAFailure) {
  SetConsoleSinkForTesting(Discard);
  Folder folder;
  FileHandle file;
  file.fd = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(file.IsOpen());
  BufferedReader reader;
  AttachReader(&reader, file, kFileBufferSize);
  MessageOutput output;
  output.keepMode = true;
  auto message = std::make_unique<MessageRecord>();
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  ScanSettings settings;
  settings.keepMode = true;
  ScanInput input;
  input.reader = &reader;
  input.file = file;
  input.length = 10 * kRecordSize;
  input.path = folder.path;
  Scan scan = MakeScan(settings, input, &store, &output, message.get());
  const Status status = ScanMessages(&scan);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().code, ExitCode::kFileError);
  EXPECT_EQ(status.failure().line,
            "System error occured trying to open QWK file");
  EXPECT_EQ(reader.error, EISDIR);
  CloseFile(&file);
  SetConsoleSinkForTesting(nullptr);
}

}  // namespace
}  // namespace twinsweep
