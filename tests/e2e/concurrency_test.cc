// Eight remove-mode runs of the built twnsweep on one tracking file, each on
// a packet of its own in its own folder, with messages shared between the
// packets. They are made to contend for the tracking file's lock: the
// first is stopped while it holds the lock, the others start a second apart
// and wait for it, then the first goes on.
//
// Every run must end normally (0 or 1) or give up with "Error locking CRC
// file" after its ten seconds of tries; none is taken for a clock set back.
// The tracking file must end up holding every entry that each run that
// saved appended, in the order they saved, with a date record at the start
// of each run's entries but for runs that joined the run before them: no
// run's update is lost or mixed with another's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::FirstRecord;
using testkit::kQwkLineEnd;
using testkit::kRecordSize;
using testkit::Message;
using testkit::MessageBytes;
using testkit::ReadFileOrEmpty;
using testkit::WriteFileBytes;

constexpr char kLockFailed[] = "Error locking CRC file";

constexpr int kRuns = 8;
constexpr int kSharedMessages = 40;
constexpr int kSharedPerPacket = 20;
constexpr int kUniquePerPacket = 30;
constexpr int kRepeatsPerPacket = 3;
// Messages that only the first run's packet holds: enough that it is seen
// holding the lock, and stopped, well before it is done.
constexpr int kFirstRunBulk = 12000;

// --- The tracking file -----------------------------------------------------

using KeyEntry = testkit::TrackingEntry;
using DateOnFile = testkit::TrackingDate;
using TrackingImage = testkit::TrackingContents;

// The final file of the runs: never empty, since at least one run saves.
std::optional<TrackingImage> DecodeTracking(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  return testkit::ParseTrackingFile(bytes);
}

// --- Messages and their keys -----------------------------------------------

// One distinct message: its bytes in a packet, its body as the new message
// file carries it, and its table entry.
struct Item {
  std::string bytes;
  std::string body;
  KeyEntry key;
};

// CRC-16/XMODEM, bit by bit: polynomial 0x1021, initial value 0, most
// significant bit first, no reflection, no final XOR.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021
                                                      : crc << 1);
    }
  }
  return crc;
}

// A body of whole records that a run keys as it stands, so that its key is
// the CRC of all its bytes: lines end in 0xE3 with no blank before it, none
// begins like a tear line or a relay mark, there is no NUL or tab, and the
// last record is filled out with dots, leaving nothing at the end for the
// key to drop.
std::string KeyedAsItStands(size_t records, const std::string& seed) {
  const size_t size = records * kRecordSize;
  std::string text;
  for (int n = 1;; ++n) {
    const std::string line = seed + " line " + std::to_string(n) +
                             ": the quick brown fox jumps over the lazy dog.";
    if (text.size() + line.size() + 1 >= size) break;
    text += line;
    text += kQwkLineEnd;
  }
  text.append(size - text.size(), '.');
  return text;
}

// The entry a run appends for a message of such a body whose To field is
// in capitals (no NUL) and whose From does not begin with 0xE3: the CRC of
// the body, the CRC of the 25 bytes of To, the conference word.
constexpr size_t kToOffset = 21;
constexpr size_t kToLength = 25;
KeyEntry KeysOf(const Message& message, std::string_view bytes) {
  KeyEntry key;
  key.bodyCrc = Crc16(bytes.substr(kRecordSize));
  key.toCrc = Crc16(bytes.substr(kToOffset, kToLength));
  key.conference = message.conference;
  return key;
}

// Makes distinct messages whose body and To keys differ from those of every
// message made before, so that no run can take one for another by its keys
// (entries loaded from the file are matched by their keys alone). The bulk
// messages share one To field and may share body keys among themselves:
// they only ever meet in one run, where the text decides.
class ItemMaker {
 public:
  Item Make(Message message, const std::string& seed, size_t records,
            bool checkKeys) {
    for (std::string text = seed;; text += "+") {
      message.rawBody = KeyedAsItStands(records, text);
      Item item;
      item.bytes = MessageBytes(message);
      item.body = item.bytes.substr(kRecordSize);
      item.key = KeysOf(message, item.bytes);
      const std::pair<uint16_t, uint16_t> pair = {item.key.bodyCrc,
                                                  item.key.toCrc};
      if (!checkKeys) {
        bulkPairs_.insert(pair);
        return item;
      }
      if (pairs_.count(pair) == 0 && bulkPairs_.count(pair) == 0) {
        pairs_.insert(pair);
        return item;
      }
    }
  }

 private:
  std::set<std::pair<uint16_t, uint16_t>> pairs_;
  std::set<std::pair<uint16_t, uint16_t>> bulkPairs_;
};

// What a run makes of its packet when the table holds `loaded` at its
// load: the entries it appends and the bodies it keeps, in packet order.
// An entry loaded from the file is matched by its keys alone; one this run
// appended only by a message of the same text (the bulk messages share body
// keys). Apart from the bulk, every message has keys of its own, so only
// its exact entry can make it a duplicate.
struct Expected {
  std::vector<KeyEntry> appended;
  std::vector<std::string> kept;
  bool dropped = false;
};

Expected Judge(const std::vector<const Item*>& packet,
               const std::set<KeyEntry>& loaded) {
  Expected expected;
  std::set<const Item*> appended;
  for (const Item* item : packet) {
    if (loaded.count(item->key) != 0 || appended.count(item) != 0) {
      expected.dropped = true;
      continue;
    }
    appended.insert(item);
    expected.appended.push_back(item->key);
    expected.kept.push_back(item->body);
  }
  return expected;
}

// The bodies of a message file of normal messages; nullopt when it is not
// whole.
std::optional<std::vector<std::string>> Bodies(std::string_view bytes) {
  if (bytes.size() < kRecordSize || bytes.size() % kRecordSize != 0) {
    return std::nullopt;
  }
  std::vector<std::string> bodies;
  size_t at = kRecordSize;
  while (at < bytes.size()) {
    const int blocks = BlockCount(bytes.substr(at, kRecordSize));
    const size_t length = static_cast<size_t>(blocks) * kRecordSize;
    if (blocks < 2 || length > bytes.size() - at) return std::nullopt;
    bodies.emplace_back(bytes.substr(at + kRecordSize, length - kRecordSize));
    at += length;
  }
  return bodies;
}

// --- Processes -------------------------------------------------------------

// stdout goes to consolePath, stderr to errorsPath: the run's fixed lines
// are read from stdout alone, whatever reason a failure writes on stderr.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args,
            const std::string& consolePath, const std::string& errorsPath) {
  std::vector<std::string> argvText = {ToolPath()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "TZ=UTC",
                                      "LC_ALL=C"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) {
      envText.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  std::string console;  // stdout bytes
  std::string errors;   // stderr bytes
};

// Kills and reaps whatever is still running when the test ends early.
struct Reaper {
  std::vector<Child>* runs;
  ~Reaper() {
    for (Child& run : *runs) {
      if (run.pid <= 0 || run.reaped) continue;
      kill(run.pid, SIGKILL);
      kill(run.pid, SIGCONT);
      waitpid(run.pid, &run.status, 0);
      run.reaped = true;
    }
  }
};

bool Reap(Child* run, bool wait) {
  if (run->reaped) return true;
  pid_t done = waitpid(run->pid, &run->status, wait ? 0 : WNOHANG);
  if (done == run->pid) run->reaped = true;
  return run->reaped;
}

// Whether some process holds a lock on bytes 2 and 3 that a write lock
// would conflict with.
bool LockHeld(int fd) {
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 2;
  probe.l_len = 2;
  return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

TEST(ConcurrencyTest, EightRemoveModeRunsOnOneTrackingFile) {
  // The expected entries come from this file's own CRC.
  ASSERT_EQ(Crc16("123456789"), 0x31C3);
  ASSERT_EQ(Crc16("abc"), 0x9DD6);
  std::mt19937 random(1984);
  ItemMaker maker;

  std::vector<Item> bulk;
  for (int i = 0; i < kFirstRunBulk; ++i) {
    Message message;
    message.number = 1000 + i;
    message.to = "BULK READER";
    message.conference = 7;
    bulk.push_back(maker.Make(message, "Bulk " + std::to_string(i), 1, false));
  }
  std::vector<Item> shared;
  for (int i = 0; i < kSharedMessages; ++i) {
    Message message;
    message.number = 100 + i;
    message.conference = static_cast<uint16_t>(1 + i % 4);
    shared.push_back(maker.Make(message, "Shared " + std::to_string(i),
                                static_cast<size_t>(1 + i % 2), true));
  }
  std::vector<std::vector<Item>> unique(kRuns);
  std::vector<std::vector<const Item*>> packets(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    for (int i = 0; i < kUniquePerPacket; ++i) {
      Message message;
      message.number = 200 + i;
      message.from = "RUN " + std::to_string(k + 1);
      message.conference = static_cast<uint16_t>(1 + (i + k) % 4);
      unique[k].push_back(maker.Make(
          message, "Run " + std::to_string(k + 1) + " own " + std::to_string(i),
          static_cast<size_t>(1 + i % 3), true));
    }
    std::vector<const Item*>& packet = packets[k];
    for (const Item& item : unique[k]) packet.push_back(&item);
    std::vector<const Item*> pool;
    for (const Item& item : shared) pool.push_back(&item);
    std::shuffle(pool.begin(), pool.end(), random);
    packet.insert(packet.end(), pool.begin(), pool.begin() + kSharedPerPacket);
    for (int r = 0; r < kRepeatsPerPacket; ++r) {
      packet.push_back(&unique[k][static_cast<size_t>(r) * 7]);
    }
    if (k == 0) {
      for (const Item& item : bulk) packet.push_back(&item);
    }
    std::shuffle(packet.begin(), packet.end(), random);
  }

  TempDir root;
  const std::string tracking = root.File("MSGSDUPE.CRC");
  ASSERT_TRUE(WriteFileBytes(tracking, ""));  // a new store
  std::vector<std::string> originals(kRuns);
  std::vector<std::string> dirs(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    dirs[k] = root.File("packet" + std::to_string(k + 1));
    ASSERT_EQ(mkdir(dirs[k].c_str(), 0755), 0);
    originals[k] = FirstRecord();
    for (const Item* item : packets[k]) originals[k] += item->bytes;
    ASSERT_TRUE(WriteFileBytes(dirs[k] + "/MESSAGES.DAT", originals[k]));
  }
  const std::vector<std::string> args = {"MESSAGES.DAT", "-CF:" + tracking};
  auto consoleOf = [&](int k) { return dirs[k] + ".console"; };
  auto errorsOf = [&](int k) { return dirs[k] + ".errors"; };

  std::vector<Child> runs(kRuns);
  Reaper reaper{&runs};
  int probe = open(tracking.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);

  // The first run, stopped while it holds the lock.
  runs[0].pid = Spawn(dirs[0], args, consoleOf(0), errorsOf(0));
  ASSERT_GT(runs[0].pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool held = false;
  while (!(held = LockHeld(probe)) && !Reap(&runs[0], false) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(held) << "the first run was never seen holding the lock";
  ASSERT_EQ(kill(runs[0].pid, SIGSTOP), 0);
  ASSERT_TRUE(LockHeld(probe)) << "the first run let the lock go too soon";

  // The others a second apart: each tries the lock at once and then every
  // 10 ms for ten seconds. The first run goes on half a second after the
  // second run's last attempt, so that one run is likely to give up and the
  // rest to get the lock in turn.
  const auto secondStarted = std::chrono::steady_clock::now();
  for (int k = 1; k < kRuns; ++k) {
    if (k > 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    runs[k].pid = Spawn(dirs[k], args, consoleOf(k), errorsOf(k));
    ASSERT_GT(runs[k].pid, 0);
  }
  std::this_thread::sleep_until(secondStarted +
                                std::chrono::milliseconds(10500));
  ASSERT_EQ(kill(runs[0].pid, SIGCONT), 0);
  for (Child& run : runs) Reap(&run, true);
  close(probe);

  // How each run ended.
  std::vector<bool> saved(kRuns, false);
  std::map<std::string, int> endings;
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    Child& run = runs[k];
    run.console = ReadFileOrEmpty(consoleOf(k));
    run.errors = ReadFileOrEmpty(errorsOf(k));
    ASSERT_TRUE(WIFEXITED(run.status))
        << "ended by signal " << WTERMSIG(run.status) << ":\n"
        << StripProgress(run.console) << "\nerrors:\n"
        << run.errors;
    const int code = WEXITSTATUS(run.status);
    const std::vector<std::string> lines = ChannelLines(run.console);
    const std::string last = lines.empty() ? "" : lines.back();
    if (code == 0 || code == 1) {
      saved[k] = true;
      ++endings["saved"];
    } else if (code == 4 && last == kLockFailed) {
      ++endings["gave up on the lock"];
    } else {
      ADD_FAILURE() << "exit code " << code << ":\n"
                    << StripProgress(run.console) << "\nerrors:\n"
                    << run.errors;
    }
  }
  for (const auto& [how, count] : endings) {
    std::cout << "[ concurrent ] " << how << ": " << count << std::endl;
  }
  // Nobody waited for the first run: it always saves.
  EXPECT_TRUE(saved[0]);

  // The tracking file: the entries of each run that saved, one run after
  // another in the order they saved, and a date record at the start of
  // each run's entries, with rising run times, but for a run that joined
  // the one before it (it started no later than that one's record).
  std::optional<TrackingImage> image =
      DecodeTracking(ReadFileOrEmpty(tracking));
  ASSERT_TRUE(image.has_value()) << "the tracking file is not as a save "
                                    "leaves it";
  const std::vector<KeyEntry>& entries = image->entries;
  std::vector<int> saveOrder;
  std::vector<size_t> runStarts;
  std::vector<Expected> expectedOf(kRuns);
  for (size_t at = 0; at < entries.size();) {
    const std::set<KeyEntry> known(entries.begin(), entries.begin() + at);
    int owner = -1;
    for (int k = 0; k < kRuns && owner < 0; ++k) {
      if (!saved[k] || std::count(saveOrder.begin(), saveOrder.end(), k) != 0) {
        continue;
      }
      Expected expected = Judge(packets[k], known);
      const std::vector<KeyEntry>& appended = expected.appended;
      if (appended.size() <= entries.size() - at &&
          std::equal(appended.begin(), appended.end(), entries.begin() + at)) {
        owner = k;
        expectedOf[k] = std::move(expected);
      }
    }
    ASSERT_GE(owner, 0) << "the entries from " << at << " are no run's";
    saveOrder.push_back(owner);
    runStarts.push_back(at);
    at += expectedOf[owner].appended.size();
  }
  EXPECT_EQ(saveOrder.size(),
            static_cast<size_t>(std::count(saved.begin(), saved.end(), true)))
      << "runs that saved but left no entries";
  ASSERT_FALSE(image->dates.empty());
  EXPECT_LE(image->dates.size(), saveOrder.size());
  for (size_t d = 0; d < image->dates.size(); ++d) {
    SCOPED_TRACE("date record " + std::to_string(d));
    const DateOnFile& date = image->dates[d];
    if (d == 0) {
      EXPECT_EQ(date.tableSize, 0u);
    } else {
      EXPECT_GT(date.runTime, image->dates[d - 1].runTime);
      EXPECT_GT(date.tableSize, image->dates[d - 1].tableSize);
    }
    EXPECT_EQ(std::count(runStarts.begin(), runStarts.end(), date.tableSize), 1)
        << "a record inside a run's entries";
  }
  std::string order;
  for (int k : saveOrder) order += " " + std::to_string(k + 1);
  std::cout << "[ concurrent ] saved in the order" << order << std::endl;

  // Each run's files.
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    const std::string packet = ReadFileOrEmpty(dirs[k] + "/MESSAGES.DAT");
    const bool hasBackup =
        access((dirs[k] + "/MESSAGES.BAK").c_str(), F_OK) == 0;
    EXPECT_NE(access((dirs[k] + "/MESSAGES.NEW").c_str(), F_OK), 0);
    if (!saved[k]) {
      EXPECT_TRUE(SameBytes(originals[k], packet));
      EXPECT_FALSE(hasBackup);
      continue;
    }
    EXPECT_TRUE(
        SameBytes(originals[k], ReadFileOrEmpty(dirs[k] + "/MESSAGES.BAK")));
    std::optional<std::vector<std::string>> bodies = Bodies(packet);
    ASSERT_TRUE(bodies.has_value()) << "the new packet is not whole";
    EXPECT_TRUE(*bodies == expectedOf[k].kept)
        << "kept " << bodies->size() << " messages, expected "
        << expectedOf[k].kept.size();
    EXPECT_EQ(WEXITSTATUS(runs[k].status), expectedOf[k].dropped ? 1 : 0);
  }
}

}  // namespace
}  // namespace twinsweep::e2e
