// Runs of the built twnsweep from many nodes against one tracking file,
// each on a packet of its own in its own folder, with messages shared
// between the packets, as a multi-node BBS starts them from every node's
// mail door:
//
// - eight remove-mode runs made to contend for the lock: the first is
//   stopped while it holds it, the others start a second apart and wait;
// - sixteen remove-mode runs started at once, with keep-mode runs among
//   them;
// - twenty runs one after another in a tight loop, against the same runs a
//   second apart;
// - runs started while another run's save is held open half done;
// - a run that finds the lock held throughout.
//
// No run that waits its turn may be refused: not for the lock within its
// ten seconds, not for a clock set back, not for the version of a file
// being saved. The final table must hold the entries that each run that
// saved appended, one run after another in the order they saved, with a
// date record at the start of each run's entries but for a run that joined
// the one before it (another node's run saved in its second): no run's
// update is lost or mixed with another's, and every key is there once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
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
// load: the entries it appends and the bodies it keeps, in packet order,
// and the duplicates it counts. An entry loaded from the file is matched by
// its keys alone; one this run appended only by a message of the same text
// (the bulk messages share body keys). Apart from the bulk, every message
// has keys of its own, so only its exact entry can make it a duplicate.
struct Expected {
  std::vector<KeyEntry> appended;
  std::vector<std::string> kept;
  bool dropped = false;
  int duplicates = 0;
};

Expected Judge(const std::vector<const Item*>& packet,
               const std::set<KeyEntry>& loaded) {
  Expected expected;
  std::set<const Item*> appended;
  for (const Item* item : packet) {
    if (loaded.count(item->key) != 0 || appended.count(item) != 0) {
      expected.dropped = true;
      ++expected.duplicates;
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

// --- Runs and their packets ------------------------------------------------

// Packets for runs on many nodes: each holds messages of its own, messages
// it shares with its neighbours' packets (packet k takes `sharedPer` of the
// shared ones from 4k on, around the pool, so packet k + 1 holds most of
// them too) and repeats of its own, in a shuffled order.
struct RunSet {
  std::vector<Item> shared;
  std::vector<std::vector<Item>> own;
  std::vector<std::vector<const Item*>> packets;
  std::vector<std::string> bytes;  // each packet as a message file
};

RunSet MakeRuns(ItemMaker* maker, std::mt19937* random, const std::string& tag,
                int runs, int ownPer, int sharedPer, int repeats) {
  RunSet set;
  const int sharedCount = 4 * runs + sharedPer;
  for (int i = 0; i < sharedCount; ++i) {
    Message message;
    message.number = 100 + i;
    message.conference = static_cast<uint16_t>(1 + i % 4);
    set.shared.push_back(maker->Make(message,
                                     tag + " shared " + std::to_string(i),
                                     static_cast<size_t>(1 + i % 2), true));
  }
  set.own.resize(static_cast<size_t>(runs));
  set.packets.resize(static_cast<size_t>(runs));
  for (int k = 0; k < runs; ++k) {
    std::vector<Item>& own = set.own[k];
    for (int i = 0; i < ownPer; ++i) {
      Message message;
      message.number = 200 + i;
      message.from = tag + " " + std::to_string(k + 1);
      message.conference = static_cast<uint16_t>(1 + (i + k) % 4);
      own.push_back(maker->Make(
          message,
          tag + " " + std::to_string(k + 1) + " own " + std::to_string(i),
          static_cast<size_t>(1 + i % 3), true));
    }
    std::vector<const Item*>& packet = set.packets[k];
    for (const Item& item : own) packet.push_back(&item);
    for (int j = 0; j < sharedPer; ++j) {
      packet.push_back(
          &set.shared[static_cast<size_t>((4 * k + j) % sharedCount)]);
    }
    for (int r = 0; r < repeats; ++r) {
      packet.push_back(&own[static_cast<size_t>(r * 7 % ownPer)]);
    }
    std::shuffle(packet.begin(), packet.end(), *random);
    std::string file = FirstRecord();
    for (const Item* item : packet) file += item->bytes;
    set.bytes.push_back(std::move(file));
  }
  return set;
}

// --- The table after the runs ----------------------------------------------

// The runs that saved, read out of the final table: their entries one run
// after another, each run's those that Judge gives for its packet against
// the entries before them.
struct Saves {
  std::vector<int> order;          // the runs in the order they saved
  std::vector<size_t> starts;      // where each one's entries begin
  std::vector<Expected> expected;  // by run
};

// Fails the test when the table is not made of the runs' entries so; each
// run that saved must be there, whole, once.
std::optional<Saves> SplitBySaves(
    const TrackingImage& image,
    const std::vector<std::vector<const Item*>>& packets,
    const std::vector<bool>& saved) {
  const std::vector<KeyEntry>& entries = image.entries;
  Saves saves;
  saves.expected.resize(packets.size());
  for (size_t at = 0; at < entries.size();) {
    const std::set<KeyEntry> known(entries.begin(), entries.begin() + at);
    int owner = -1;
    for (size_t k = 0; k < packets.size() && owner < 0; ++k) {
      const int run = static_cast<int>(k);
      if (!saved[k] ||
          std::count(saves.order.begin(), saves.order.end(), run) != 0) {
        continue;
      }
      Expected expected = Judge(packets[k], known);
      const std::vector<KeyEntry>& appended = expected.appended;
      if (!appended.empty() && appended.size() <= entries.size() - at &&
          std::equal(appended.begin(), appended.end(), entries.begin() + at)) {
        owner = run;
        saves.expected[k] = std::move(expected);
      }
    }
    if (owner < 0) {
      ADD_FAILURE() << "the entries from " << at << " are no run's";
      return std::nullopt;
    }
    saves.order.push_back(owner);
    saves.starts.push_back(at);
    at += saves.expected[owner].appended.size();
  }
  const size_t savedCount =
      static_cast<size_t>(std::count(saved.begin(), saved.end(), true));
  if (saves.order.size() != savedCount) {
    ADD_FAILURE() << savedCount << " runs saved, the entries of "
                  << saves.order.size() << " are in the table";
    return std::nullopt;
  }
  return saves;
}

// The history: rising run times, and each record at the start of a run's
// entries (the first at the first run's); no more records than runs.
void ExpectHistory(const TrackingImage& image, const Saves& saves) {
  ASSERT_FALSE(image.dates.empty());
  EXPECT_LE(image.dates.size(), saves.order.size());
  for (size_t d = 0; d < image.dates.size(); ++d) {
    SCOPED_TRACE("date record " + std::to_string(d));
    const DateOnFile& date = image.dates[d];
    if (d == 0) {
      EXPECT_EQ(date.tableSize, 0u);
    } else {
      EXPECT_GT(date.runTime, image.dates[d - 1].runTime);
      EXPECT_GT(date.tableSize, image.dates[d - 1].tableSize);
    }
    EXPECT_EQ(std::count(saves.starts.begin(), saves.starts.end(),
                         size_t{date.tableSize}),
              1)
        << "a record inside a run's entries";
  }
}

// --- Processes -------------------------------------------------------------

// A pipe that children wait on before they exec (Launch::gate), so that
// runs start together: Release() lets them all go at once. A read of it
// returns only when no process holds its write end open, so a child closes
// its copy before it waits, and the test its own in Release().
struct Gate {
  int fds[2] = {-1, -1};
  bool Open() { return pipe2(fds, O_CLOEXEC) == 0; }
  void Release() {
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  ~Gate() { Release(); }
};

struct Launch {
  std::string program = ToolPath();
  std::string dir;
  std::vector<std::string> args;
  std::vector<std::string> env;  // further NAME=VALUE entries
  // stdout goes to console, stderr to errors: the run's fixed lines are read
  // from stdout alone, whatever reason a failure writes on stderr.
  std::string console;
  std::string errors;
  // The gate the child waits on before it execs; null: none.
  const Gate* gate = nullptr;
};

pid_t Spawn(const Launch& launch) {
  ToolEnv env;
  env.extra = launch.env;
  ChildCommand command = CommandFor(launch.program, launch.args, env);
  std::vector<char*> argv;
  for (std::string& arg : command.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : command.env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(launch.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(launch.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(launch.dir.c_str()) != 0) {
      _exit(127);
    }
    if (launch.gate != nullptr) {
      close(launch.gate->fds[1]);
      char c;
      while (read(launch.gate->fds[0], &c, 1) < 0 && errno == EINTR) {
      }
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

// Reaps every run; false when some are still running after the time given
// (the Reaper then kills them).
bool ReapAll(std::vector<Child>* runs, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool all = true;
    for (Child& run : *runs) all = Reap(&run, false) && all;
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads a child's output files; fails the test unless it ended by itself
// with 0 or 1 and an empty error stream.
void ExpectNormalEnd(Child* run, const Launch& launch) {
  run->console = ReadFileOrEmpty(launch.console);
  run->errors = ReadFileOrEmpty(launch.errors);
  ASSERT_TRUE(run->reaped);
  ASSERT_TRUE(WIFEXITED(run->status))
      << "ended by signal " << WTERMSIG(run->status) << ":\n"
      << StripProgress(run->console) << "\nerrors:\n"
      << run->errors;
  const int code = WEXITSTATUS(run->status);
  EXPECT_TRUE(code == 0 || code == 1)
      << "exit code " << code << ":\n"
      << StripProgress(run->console) << "\nerrors:\n"
      << run->errors;
  EXPECT_EQ(run->errors, "");
}

// The figure of a console's "Total duplicates ..." line; -1 when none.
int DuplicatesShown(std::string_view console) {
  for (const std::string& line : ChannelLines(console)) {
    for (const char* prefix :
         {"Total duplicates purged   : ", "Total duplicates found    : "}) {
      if (line.rfind(prefix, 0) == 0) {
        return std::atoi(line.c_str() + std::strlen(prefix));
      }
    }
  }
  return -1;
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

// Each remove-mode run's files: the packet, whole, holding the bodies the
// run kept, its backup the packet as it was, no temporary file; the exit
// code as its duplicates say.
void ExpectRunFiles(const std::string& dir, const std::string& original,
                    const Expected& expected, int exitCode) {
  EXPECT_NE(access((dir + "/MESSAGES.NEW").c_str(), F_OK), 0);
  EXPECT_TRUE(SameBytes(original, ReadFileOrEmpty(dir + "/MESSAGES.BAK")));
  std::optional<std::vector<std::string>> bodies =
      Bodies(ReadFileOrEmpty(dir + "/MESSAGES.DAT"));
  ASSERT_TRUE(bodies.has_value()) << "the new packet is not whole";
  EXPECT_TRUE(*bodies == expected.kept)
      << "kept " << bodies->size() << " messages, expected "
      << expected.kept.size();
  EXPECT_EQ(exitCode, expected.dropped ? 1 : 0);
}

// A keep-mode run leaves its packet as it was and writes nothing beside it.
void ExpectKeepModeFiles(const std::string& dir, const std::string& original) {
  EXPECT_TRUE(SameBytes(original, ReadFileOrEmpty(dir + "/MESSAGES.DAT")));
  EXPECT_NE(access((dir + "/MESSAGES.BAK").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/MESSAGES.NEW").c_str(), F_OK), 0);
}

// The folders of a run set's packets under root, packet<k+1>, each with its
// packet written.
std::vector<std::string> WritePackets(const TempDir& root, const RunSet& set) {
  std::vector<std::string> dirs;
  for (size_t k = 0; k < set.bytes.size(); ++k) {
    dirs.push_back(root.File("packet" + std::to_string(k + 1)));
    EXPECT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
    EXPECT_TRUE(WriteFileBytes(dirs.back() + "/MESSAGES.DAT", set.bytes[k]));
  }
  return dirs;
}

// A time before the runs of these tests, in seconds since 1970 (the test
// build's clock: 2026-12-23 10:00:00 UTC).
constexpr int64_t kTestClock = kFrozenSeconds;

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
  std::vector<Launch> launches(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    Launch& launch = launches[k];
    launch.dir = root.File("packet" + std::to_string(k + 1));
    launch.args = {"MESSAGES.DAT", "-CF:" + tracking};
    launch.console = launch.dir + ".console";
    launch.errors = launch.dir + ".errors";
    ASSERT_EQ(mkdir(launch.dir.c_str(), 0755), 0);
    originals[k] = FirstRecord();
    for (const Item* item : packets[k]) originals[k] += item->bytes;
    ASSERT_TRUE(WriteFileBytes(launch.dir + "/MESSAGES.DAT", originals[k]));
  }

  std::vector<Child> runs(kRuns);
  Reaper reaper{&runs};
  int probe = open(tracking.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);

  // The first run, stopped while it holds the lock.
  runs[0].pid = Spawn(launches[0]);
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
    runs[k].pid = Spawn(launches[k]);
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
    run.console = ReadFileOrEmpty(launches[k].console);
    run.errors = ReadFileOrEmpty(launches[k].errors);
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

  std::optional<TrackingImage> image =
      DecodeTracking(ReadFileOrEmpty(tracking));
  ASSERT_TRUE(image.has_value()) << "the tracking file is not as a save "
                                    "leaves it";
  const std::optional<Saves> saves = SplitBySaves(*image, packets, saved);
  ASSERT_TRUE(saves.has_value());
  ExpectHistory(*image, *saves);
  std::string order;
  for (int k : saves->order) order += " " + std::to_string(k + 1);
  std::cout << "[ concurrent ] saved in the order" << order << std::endl;

  // Each run's files.
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    if (saved[k]) {
      ExpectRunFiles(launches[k].dir, originals[k], saves->expected[k],
                     WEXITSTATUS(runs[k].status));
    } else {
      ExpectKeepModeFiles(launches[k].dir, originals[k]);
    }
  }
}

// Sixteen remove-mode runs started at once, and four keep-mode runs among
// them: every one waits its turn or reads a whole table, and none is
// refused. Small packets, so that all finish well within the lock's ten
// seconds under the sanitizers too.
TEST(ConcurrencyTest, SixteenRunsAtOnceWithKeepModeRunsAmongThem) {
  constexpr int kRemoveRuns = 16;
  constexpr int kKeepRuns = 4;
  constexpr int kAll = kRemoveRuns + kKeepRuns;
  std::mt19937 random(2026);
  ItemMaker maker;
  const RunSet set = MakeRuns(&maker, &random, "Node", kAll, 20, 12, 3);
  const std::vector<std::vector<const Item*>> removePackets(
      set.packets.begin(), set.packets.begin() + kRemoveRuns);

  TempDir root;
  const std::string tracking = root.File("MSGSDUPE.CRC");
  ASSERT_TRUE(WriteFileBytes(tracking, ""));  // a new store
  const std::vector<std::string> dirs = WritePackets(root, set);
  std::vector<Launch> launches(kAll);
  Gate gate;
  ASSERT_TRUE(gate.Open());
  std::vector<Child> runs(kAll);
  Reaper reaper{&runs};
  for (int k = 0; k < kAll; ++k) {
    Launch& launch = launches[k];
    launch.dir = dirs[k];
    launch.args = {"MESSAGES.DAT", "-CF:" + tracking};
    if (k >= kRemoveRuns) launch.args.push_back("-NoK");
    launch.console = dirs[k] + ".console";
    launch.errors = dirs[k] + ".errors";
    launch.gate = &gate;
    runs[k].pid = Spawn(launch);
    ASSERT_GT(runs[k].pid, 0);
  }
  gate.Release();
  ASSERT_TRUE(ReapAll(&runs, std::chrono::seconds(120)));
  for (int k = 0; k < kAll; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    ExpectNormalEnd(&runs[k], launches[k]);
  }
  if (HasFailure()) return;

  // Every remove-mode run saved, its entries whole; every key once.
  std::optional<TrackingImage> image =
      DecodeTracking(ReadFileOrEmpty(tracking));
  ASSERT_TRUE(image.has_value()) << "the tracking file is not as a save "
                                    "leaves it";
  const std::optional<Saves> saves =
      SplitBySaves(*image, removePackets, std::vector<bool>(kRemoveRuns, true));
  ASSERT_TRUE(saves.has_value());
  ExpectHistory(*image, *saves);
  std::set<KeyEntry> everyKey;
  for (const std::vector<const Item*>& packet : removePackets) {
    for (const Item* item : packet) everyKey.insert(item->key);
  }
  const std::set<KeyEntry> inTable(image->entries.begin(),
                                   image->entries.end());
  EXPECT_EQ(inTable.size(), image->entries.size()) << "a key twice";
  EXPECT_TRUE(inTable == everyKey);
  std::cout << "[ concurrent ] " << kRemoveRuns << " saves, "
            << image->dates.size() << " date records" << std::endl;

  for (int k = 0; k < kRemoveRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    ExpectRunFiles(dirs[k], set.bytes[k], saves->expected[k],
                   WEXITSTATUS(runs[k].status));
  }
  // A keep-mode run counted against the table as some save left it, never
  // against one half written.
  std::vector<size_t> boundaries = saves->starts;
  boundaries.push_back(image->entries.size());
  for (int k = kRemoveRuns; k < kAll; ++k) {
    SCOPED_TRACE("keep-mode run " + std::to_string(k + 1));
    ExpectKeepModeFiles(dirs[k], set.bytes[k]);
    const int shown = DuplicatesShown(runs[k].console);
    bool matches = false;
    for (size_t at : boundaries) {
      const std::set<KeyEntry> known(image->entries.begin(),
                                     image->entries.begin() + at);
      if (Judge(set.packets[k], known).duplicates == shown) matches = true;
    }
    EXPECT_TRUE(matches) << shown << " duplicates, as no saved table gives";
  }

  // The file loads in a further run, which knows every message.
  TempDir later;
  std::vector<const Item*> everything;
  for (const std::vector<const Item*>& packet : removePackets) {
    for (const Item* item : packet) {
      if (std::find(everything.begin(), everything.end(), item) ==
          everything.end()) {
        everything.push_back(item);
      }
    }
  }
  std::string packet = FirstRecord();
  for (const Item* item : everything) packet += item->bytes;
  ASSERT_TRUE(WriteFileBytes(later.File("MESSAGES.DAT"), packet));
  const ToolResult again =
      RunTool(later.path(), {"MESSAGES.DAT", "-CF:" + tracking});
  ExpectRan(again);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(DuplicatesShown(again.console),
            static_cast<int>(everything.size()));
}

// Twenty runs one after another in a tight loop on one tracking file, as a
// node loop in a batch file starts them, mostly within one second: all go
// on, and leave the table, the packets and the exit codes that the same
// runs a second apart leave.
TEST(ConcurrencyTest, TwentyRunsInATightLoop) {
  constexpr int kLoopRuns = 20;
  std::mt19937 random(20);
  ItemMaker maker;
  const RunSet set = MakeRuns(&maker, &random, "Loop", kLoopRuns, 10, 10, 2);

  struct Loop {
    TempDir root;
    std::vector<std::string> dirs;
    std::vector<ToolResult> results;
  };
  // secondApart: the test build, its clock a second later for each run;
  // otherwise the tool on the real clock.
  auto runLoop = [&](Loop* loop, bool secondApart) {
    loop->dirs = WritePackets(loop->root, set);
    const std::string tracking = loop->root.File("MSGSDUPE.CRC");
    for (int k = 0; k < kLoopRuns; ++k) {
      const std::vector<std::string> args = {"MESSAGES.DAT", "-CF:" + tracking};
      if (secondApart) {
        ToolEnv env;
        env.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(kTestClock + k)};
        loop->results.push_back(
            RunProgram(TestBuildPath(), loop->dirs[k], args, env));
      } else {
        loop->results.push_back(RunTool(loop->dirs[k], args));
      }
    }
  };
  Loop tight;
  Loop apart;
  runLoop(&tight, false);
  runLoop(&apart, true);

  for (int k = 0; k < kLoopRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    const ToolResult& result = tight.results[k];
    ExpectRan(result);
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1)
        << "exit code " << result.exitCode << ":\n"
        << StripProgress(result.console);
    EXPECT_EQ(result.exitCode, apart.results[k].exitCode);
    EXPECT_TRUE(SameTree(MaskClockBytes(SnapshotTree(apart.dirs[k])),
                         MaskClockBytes(SnapshotTree(tight.dirs[k]))));
  }
  const std::optional<TrackingImage> tightTable =
      DecodeTracking(ReadFileOrEmpty(tight.root.File("MSGSDUPE.CRC")));
  const std::optional<TrackingImage> apartTable =
      DecodeTracking(ReadFileOrEmpty(apart.root.File("MSGSDUPE.CRC")));
  ASSERT_TRUE(tightTable.has_value() && apartTable.has_value());
  EXPECT_TRUE(tightTable->entries == apartTable->entries)
      << tightTable->entries.size() << " entries, a second apart "
      << apartTable->entries.size();
  EXPECT_EQ(apartTable->dates.size(), static_cast<size_t>(kLoopRuns));
  const std::optional<Saves> saves = SplitBySaves(
      *tightTable, set.packets, std::vector<bool>(kLoopRuns, true));
  ASSERT_TRUE(saves.has_value());
  ExpectHistory(*tightTable, *saves);
  std::cout << "[ concurrent ] " << kLoopRuns << " runs in a loop, "
            << tightTable->dates.size() << " date records" << std::endl;
}

// A run held just before the last write of its save, holding the lock
// with the tracking file's version at 00 00: a remove-mode run started
// then waits at the lock and loads the finished save, a keep-mode run
// reads the file again until the save is done. Neither is refused for the
// version.
TEST(ConcurrencyTest, RunsStartedWhileASaveIsHeldOpen) {
  std::mt19937 random(12);
  ItemMaker maker;
  const RunSet set = MakeRuns(&maker, &random, "Held", 3, 15, 10, 2);
  TempDir root;
  const std::vector<std::string> dirs = WritePackets(root, set);

  // The writes of the first run, counted in a run of its own on a copy.
  const std::string count = root.File("count");
  ASSERT_EQ(mkdir(count.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(count + "/MESSAGES.DAT", set.bytes[0]));
  ToolEnv counting;
  counting.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(kTestClock),
                    "TWNSWEEP_TEST_STEPS=" + root.File("count.steps")};
  const ToolResult counted =
      RunProgram(TestBuildPath(), count, {"MESSAGES.DAT"}, counting);
  ASSERT_TRUE(counted.exitCode == 0 || counted.exitCode == 1) << counted.errors;
  long writes = 0;
  ASSERT_EQ(std::sscanf(ReadFileOrEmpty(root.File("count.steps")).c_str(),
                        "write %ld", &writes),
            1);

  const std::string tracking = root.File("MSGSDUPE.CRC");
  std::vector<Launch> launches(3);
  for (int k = 0; k < 3; ++k) {
    Launch& launch = launches[k];
    launch.program = TestBuildPath();
    launch.dir = dirs[k];
    launch.args = {"MESSAGES.DAT", "-CF:" + tracking};
    launch.console = dirs[k] + ".console";
    launch.errors = dirs[k] + ".errors";
  }
  const std::string held = root.File("held");
  launches[0].env = {"TWNSWEEP_TEST_NOW=" + std::to_string(kTestClock),
                     "TWNSWEEP_TEST_HOLD_AT=write:" + std::to_string(writes),
                     "TWNSWEEP_TEST_HELD=" + held};
  launches[2].args.push_back("-NoK");
  for (int k : {1, 2}) {
    launches[k].env = {"TWNSWEEP_TEST_NOW=" + std::to_string(kTestClock + 60),
                       "TWNSWEEP_TEST_PAUSES=" + dirs[k] + ".pauses"};
  }

  std::vector<Child> runs(3);
  Reaper reaper{&runs};
  runs[0].pid = Spawn(launches[0]);
  ASSERT_GT(runs[0].pid, 0);
  ASSERT_TRUE(AwaitHeld(held)) << "the first run did not hold";
  const std::string saving = ReadFileOrEmpty(tracking);
  ASSERT_EQ(saving.substr(0, 2), std::string(2, '\0'))
      << "the save is not under way";
  int probe = open(tracking.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(LockHeld(probe));
  close(probe);

  for (int k : {1, 2}) {
    runs[k].pid = Spawn(launches[k]);
    ASSERT_GT(runs[k].pid, 0);
  }
  // Both wait (their first pause is logged), then the save goes on.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ReadFileOrEmpty(dirs[1] + ".pauses").empty() ||
          ReadFileOrEmpty(dirs[2] + ".pauses").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(ReadFileOrEmpty(dirs[1] + ".pauses").empty())
      << "the remove-mode run never waited";
  ASSERT_FALSE(ReadFileOrEmpty(dirs[2] + ".pauses").empty())
      << "the keep-mode run never waited";
  ASSERT_EQ(unlink(held.c_str()), 0);
  ASSERT_TRUE(ReapAll(&runs, std::chrono::seconds(60)));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    ExpectNormalEnd(&runs[k], launches[k]);
  }
  if (HasFailure()) return;

  // The first run's save, then the second run's, each with its record.
  std::optional<TrackingImage> image =
      DecodeTracking(ReadFileOrEmpty(tracking));
  ASSERT_TRUE(image.has_value());
  const std::vector<std::vector<const Item*>> removePackets = {set.packets[0],
                                                               set.packets[1]};
  const std::optional<Saves> saves =
      SplitBySaves(*image, removePackets, {true, true});
  ASSERT_TRUE(saves.has_value());
  EXPECT_EQ(saves->order, (std::vector<int>{0, 1}));
  ASSERT_EQ(image->dates.size(), 2u);
  EXPECT_EQ(image->dates[0].runTime, kTestClock);
  EXPECT_EQ(image->dates[1].runTime, kTestClock + 60);
  ExpectHistory(*image, *saves);
  for (int k : {0, 1}) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    ExpectRunFiles(dirs[k], set.bytes[k], saves->expected[k],
                   WEXITSTATUS(runs[k].status));
  }
  // The keep-mode run counted against the first run's finished save, or
  // the second's, whichever it found once the version read 00 01 again.
  ExpectKeepModeFiles(dirs[2], set.bytes[2]);
  const std::set<KeyEntry> firstSaved(
      image->entries.begin(),
      image->entries.begin() + saves->expected[0].appended.size());
  const std::set<KeyEntry> bothSaved(image->entries.begin(),
                                     image->entries.end());
  const int shown = DuplicatesShown(runs[2].console);
  EXPECT_TRUE(shown == Judge(set.packets[2], firstSaved).duplicates ||
              shown == Judge(set.packets[2], bothSaved).duplicates)
      << shown << " duplicates, as neither save gives";
}

// A lock that another node holds throughout: the run tries it at once and
// then after each of 1,000 pauses of (but for the first) 10 ms, counted by
// no clock, gives up with "Error locking CRC file", exit code 4, and
// changes nothing. A keep-mode run meanwhile takes no lock and waits for
// none.
TEST(ConcurrencyTest, LockHeldThroughoutGivesUpAfterTenSecondsOfPauses) {
  std::mt19937 random(4);
  ItemMaker maker;
  const RunSet set = MakeRuns(&maker, &random, "Locked", 1, 5, 4, 1);
  TempDir root;
  const std::vector<std::string> dirs = WritePackets(root, set);
  const std::string tracking = root.File("MSGSDUPE.CRC");
  const std::string stored = testkit::BuildTrackingFile(
      {{static_cast<uint32_t>(kTestClock - 60), 0}}, {set.shared[0].key});
  ASSERT_TRUE(WriteFileBytes(tracking, stored));

  const int fd = open(tracking.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 2;
  lock.l_len = 2;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);

  for (bool keepMode : {false, true}) {
    SCOPED_TRACE(keepMode ? "keep mode" : "remove mode");
    const std::string pauses =
        root.File(keepMode ? "keep.pauses" : "remove.pauses");
    const TreeSnapshot before = SnapshotTree(dirs[0]);
    ToolEnv env;
    env.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(kTestClock),
                 "TWNSWEEP_TEST_NO_SLEEP=1", "TWNSWEEP_TEST_PAUSES=" + pauses};
    std::vector<std::string> args = {"MESSAGES.DAT", "-CF:" + tracking};
    if (keepMode) args.push_back("-NoK");
    const ToolResult result = RunProgram(TestBuildPath(), dirs[0], args, env);
    ExpectRan(result);
    EXPECT_TRUE(SameBytes(stored, ReadFileOrEmpty(tracking)));
    EXPECT_TRUE(SameTree(before, SnapshotTree(dirs[0])));
    if (keepMode) {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(ReadFileOrEmpty(pauses), "");
      continue;
    }
    EXPECT_EQ(result.exitCode, 4);
    const std::vector<std::string> lines = ChannelLines(result.console);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), kLockFailed);
    // The first pause is 1 to 10 ms, by the process's number, so that runs
    // started together do not try in step; the 999 others are 10 ms.
    const std::string logged = ReadFileOrEmpty(pauses);
    const size_t firstEnd = logged.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    const int first = std::atoi(logged.substr(0, firstEnd).c_str());
    EXPECT_TRUE(first >= 1 && first <= 10) << first;
    std::string rest;
    for (int i = 1; i < 1000; ++i) rest += "10\n";
    EXPECT_EQ(logged.substr(firstEnd + 1), rest);
  }
  close(fd);
}

}  // namespace
}  // namespace twinsweep::e2e
