/*
 * Builds benchmark inputs as byte strings in memory and leaves writing them to the caller. A
 * packet starts with one leading record, then messages are appended until a target size is
 * reached, either drawn from seeded generators or copied in turn from a real packet. The tracking
 * files are derived from a finished packet: its body keys are collected first, and filler entries
 * are then given keys outside that set, so that look-ups hit only where an entry was put in on
 * purpose.
 */
#include "bench_packet.h"

#include <cstring>
#include <memory>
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

// Single blanks go between words only, so a line never ends in one by itself. The word count is
// drawn before the words; changing the order of draws changes every packet made from a given seed.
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

// The body keys of the packet's messages (and of its header-only records
// and oversize messages, which no run keys: leaving those keys out too
// does no harm).
std::vector<bool> UsedBodyKeys(const std::string& packet) {
  // One flag for each value a 16-bit key can take.
  std::vector<bool> used(65536, false);
  for (const std::string& message : testkit::SplitMessages(packet)) {
    used[testkit::EntryOf(message).bodyCrc] = true;
  }
  return used;
}

// n entries whose body keys are none of used (the keys go round when used
// leaves fewer than n), To keys 0, 1, 2 and so on, conference 999.
std::vector<testkit::TrackingEntry> MissingEntries(
    const std::vector<bool>& used, size_t n) {
  std::vector<testkit::TrackingEntry> entries;
  // Counts on past 65535 and is reduced at each use. At least one flag in used must be false, or
  // the search for a free key does not end. With keys 1 and 2 used and n = 3, the entries get body
  // keys 0, 3, 4 and To keys 0, 1, 2.
  uint32_t key = 0;
  for (size_t i = 0; i < n; ++i) {
    while (used[key % 65536]) ++key;
    entries.push_back(
        {static_cast<uint16_t>(key % 65536), static_cast<uint16_t>(i), 999});
    ++key;
  }
  return entries;
}

constexpr size_t kFullTable = 32755;

}  // namespace

std::string MakeBenchPacket(size_t targetBytes, uint32_t seed,
                            int blankEndedPercent) {
  std::mt19937 rng(seed);
  // A generator of its own, so that a share of 0 gives the packet of
  // earlier releases of this benchmark.
  std::mt19937 blankRng(seed ^ 0x5bd1e995u);
  std::uniform_int_distribution<int> lineCount(3, 120);
  std::uniform_int_distribution<int> conference(1, 50);
  std::uniform_int_distribution<size_t> name(0, std::size(kNames) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string file = testkit::FirstRecord();
  std::vector<testkit::Message> kept;
  int number = 1;
  // Size is tested before each message, so the last one may carry the file past targetBytes.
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
      for (int n = lineCount(rng); n > 0; --n) {
        message.lines.push_back(Line(&rng));
        // These draws leave rng untouched, so every share gets the same text from one seed; the
        // added blanks can only make the packet reach its size sooner.
        if (blankEndedPercent > 0 && std::uniform_int_distribution<int>(
                                         0, 99)(blankRng) < blankEndedPercent) {
          message.lines.back() += ' ';
        }
      }
      message.lines.push_back("---");
      message.lines.push_back(" * Origin: Twinsweep bench BBS (1:2/3)");
      // Messages after the first 2000 new ones are written but never picked for repeats, which
      // bounds the memory held.
      if (kept.size() < 2000) kept.push_back(message);
    }
    // Set after the choice above, so a repeat gets a number of its own.
    message.number = number++;
    testkit::AppendMessage(&file, message);
  }
  return file;
}

std::string MakeRepeatedPacket(const std::string& real, size_t targetBytes) {
  std::vector<std::string> messages = testkit::SplitMessages(real);
  // Without this check, a packet with no messages would leave the loop below adding nothing and
  // never ending.
  bool anyBody = false;
  for (const std::string& m : messages) anyBody |= m.size() > kRecordSize;
  if (!anyBody) return std::string();
  std::string file = real.substr(0, kRecordSize);
  for (uint32_t copy = 0; file.size() < targetBytes; ++copy) {
    const std::string tag = "#" + std::to_string(copy) + " ";
    for (const std::string& message : messages) {
      if (file.size() >= targetBytes) break;
      const size_t at = file.size();
      file += message;
      if (copy == 0 || message.size() <= kRecordSize) continue;
      // Overwrites as many bytes as the tag has, so the message keeps its length and the block
      // count in its header still holds. Copy 12 puts "#12 " over the first four body bytes.
      file.replace(at + kRecordSize, tag.size(), tag);
    }
  }
  return file;
}

std::string MakeMissingTrackingFile(const std::string& packet,
                                    uint32_t runTime) {
  return testkit::BuildTrackingFile(
      {{runTime, 0}}, MissingEntries(UsedBodyKeys(packet), kFullTable));
}

TrackingFiles MakeThirdTrackingFiles(const std::string& packet,
                                     uint32_t runTime) {
  std::vector<std::string> messages = testkit::SplitMessages(packet);
  std::vector<testkit::TrackingEntry> present;
  std::vector<uint64_t> presentHashes;
  for (size_t i = 0; i < messages.size() && present.size() < kFullTable;
       i += 3) {
    present.push_back(testkit::EntryOf(messages[i]));
    presentHashes.push_back(testkit::ReferenceMessageHash(messages[i]));
  }
  // Avoids the keys of the whole packet, not just of the chosen third, so filler cannot match the
  // other messages. Ten messages give 4 present entries (0, 3, 6, 9) and 32,751 fillers.
  std::vector<testkit::TrackingEntry> entries =
      MissingEntries(UsedBodyKeys(packet), kFullTable - present.size());
  // The older entries match nothing and have no hash to go by.
  std::vector<uint64_t> hashes(entries.size(), 0);
  // Both lists grow in the same order, which keeps each hash at the index of its entry.
  entries.insert(entries.end(), present.begin(), present.end());
  hashes.insert(hashes.end(), presentHashes.begin(), presentHashes.end());
  TrackingFiles files;
  files.tracking = testkit::BuildTrackingFile({{runTime, 0}}, entries);
  files.hashes = testkit::BuildHashFile(files.tracking, hashes);
  return files;
}

}  // namespace twinsweep::bench
