#include "bench_packet.h"

#include <cstring>
#include <random>
#include <vector>

#include "fixtures/packet_builder.h"
#include "platform/bytes.h"
#include "qwk/header_record.h"
#include "scanner/message_keys.h"

namespace twinsweep::bench {

namespace {

const char* const kNames[] = {"ALL",         "SYSOP",         "PAT READER",
                              "JOHN SMITH",  "MARY JONES",    "BOB WILLIAMS",
                              "ALICE BROWN", "CHARLIE DAVIS", "DANA MILLER",
                              "EVE WILSON",  "FRANK MOORE",   "GRACE TAYLOR"};

const char* const kWords[] = {
    "the",     "modem",  "packet", "message", "board",   "sysop", "door",
    "reader",  "echo",   "net",    "file",    "upload",  "baud",  "node",
    "caller",  "thread", "reply",  "quote",   "offline", "mail",  "zip",
    "archive", "night",  "call",   "about",   "which",   "would", "could"};

std::string Line(std::mt19937* rng) {
  std::uniform_int_distribution<int> words(3, 12);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::string line;
  for (int n = words(*rng); n > 0; --n) {
    if (!line.empty()) line += ' ';
    line += kWords[word(*rng)];
  }
  return line;
}

}  // namespace

std::string MakeBenchPacket(size_t targetBytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> lineCount(3, 120);
  std::uniform_int_distribution<int> conference(1, 50);
  std::uniform_int_distribution<size_t> name(0, std::size(kNames) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string file = testkit::FirstRecord();
  std::vector<testkit::Message> kept;
  int number = 1;
  while (file.size() < targetBytes) {
    testkit::Message message;
    if (!kept.empty() && percent(rng) < 3) {
      // A repeat of an earlier message: the same text, addressee and
      // conference.
      std::uniform_int_distribution<size_t> pick(0, kept.size() - 1);
      message = kept[pick(rng)];
    } else {
      message.to = kNames[name(rng)];
      message.from = kNames[name(rng)];
      message.subject = Line(&rng).substr(0, 25);
      message.conference = static_cast<uint16_t>(conference(rng));
      for (int n = lineCount(rng); n > 0; --n)
        message.lines.push_back(Line(&rng));
      message.lines.push_back("---");
      message.lines.push_back(" * Origin: Twinsweep bench BBS (1:2/3)");
      if (kept.size() < 2000) kept.push_back(message);
    }
    message.number = number++;
    testkit::AppendMessage(&file, message);
  }
  return file;
}

std::string MakeMissingTrackingFile(const std::string& packet,
                                    uint32_t runTime) {
  std::vector<bool> used(65536, false);
  MessageRecord message;
  for (size_t offset = kRecordSize; offset + kRecordSize <= packet.size();) {
    std::memcpy(message.header, packet.data() + offset, kRecordSize);
    int32_t blocks = ReadBlockCount(message.header);
    if (blocks < 2) break;
    size_t body = static_cast<size_t>(blocks - 1) * kRecordSize;
    if (blocks - 1 <= kMaxBodyRecords &&
        offset + kRecordSize + body <= packet.size()) {
      message.bodyLength = static_cast<uint16_t>(body);
      std::memcpy(message.body, packet.data() + offset + kRecordSize, body);
      uint16_t keyLength = PrepareBody(&message);
      used[BodyKeyOf(message, keyLength)] = true;
    }
    offset += kRecordSize + body;
  }
  constexpr uint16_t kEntries = 32755;
  std::string file(6 + 6 + 6 * size_t{kEntries}, '\0');
  auto* p = reinterpret_cast<uint8_t*>(file.data());
  EncodeLe16(p, 0x0100);
  EncodeLe16(p + 2, 1);
  EncodeLe32(p + 4, runTime);
  EncodeLe16(p + 8, 0);
  EncodeLe16(p + 10, kEntries);
  uint32_t key = 0;
  for (uint16_t i = 0; i < kEntries; ++i) {
    while (used[key % 65536]) ++key;
    uint8_t* entry = p + 12 + 2 * size_t{i};
    EncodeLe16(entry, static_cast<uint16_t>(key % 65536));
    EncodeLe16(entry + 2 * size_t{kEntries}, static_cast<uint16_t>(i));
    EncodeLe16(entry + 4 * size_t{kEntries}, 999);
    ++key;
  }
  return file;
}

}  // namespace twinsweep::bench
