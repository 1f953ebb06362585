/*
 * Runs RewriteCompanion over small hand-written inputs, over inputs that must fail, and over
 * companion files of real packets, and compares what lands on disk. Every run follows one order:
 * an OffsetMap is started, filled and finished, the input is opened and the output created, then
 * the rewrite runs and both handles are closed before the result is judged. The hand-written cases
 * share one fixed map, so their expected texts can be worked out from FillMap alone. For the real
 * files the expectation comes from a second, simpler parser kept in this file, which does not call
 * the section or Conference code that the rewriter uses.
 */
#include "writer/companion_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/packet_builder.h"
#include "fixtures/real_data.h"
#include "platform/bytes.h"
#include "platform/cpu_features.h"
#include "qwk/header_record.h"

namespace twinsweep {
namespace {

// Owns a temporary directory for one test: made when the object is built, removed with all it
// holds when the scope ends, also when an ASSERT returns early.
struct Folder {
  std::string path = testkit::MakeTempDir("companion-rewrite");
  ~Folder() { testkit::RemoveTree(path); }
};

// The packet the cases' sections point into, as the scan left it:
//   0x80        a message, kept in place, conference 4001
//   0x100       a message of 3 blocks, dropped (0x180 and 0x200: its body)
//   0x280       a message, moved to 0x100, conference 209 (normalised)
//   0x300       a header-only record, moved to 0x180, conference 7 (DC)
//   0x380       a message, moved to 0x200, conference 65535
//   0x400       the netstatus record, moved to 0x280, conference 0
//   0x480..     4 whole records copied after it, moved to 0x300..
//   0xABCDEF00  a record far out, moved to 0x0ABCDE00, conference 12
constexpr uint16_t kRemainderWords[] = {4001, 0, 65535, 77};

// Builds a file in which only four conference words matter. Record k starts at 0x480 + k * 128 and
// its word lies at byte 123 of the record, so the word 65535 of k = 2 is written at 0x580 + 123.
// Everything else is blanks.
std::string RemainderSource() {
  std::string source(0x480 + 4 * 128, ' ');
  for (size_t k = 0; k < 4; ++k) {
    EncodeLe16(reinterpret_cast<uint8_t*>(&source[0x480 + k * 128 + 123]),
               kRemainderWords[k]);
  }
  return source;
}

// Six records are entered one by one; the last four are described as a range whose conference
// words have to come from source. That range moves down by 0x180, so [500] becomes [380] and takes
// the word 0 from the file, while [490], which is no record's start, and [680], which is the
// range's end, are not found. source is used by look-ups later on, so it has to stay open until
// the rewrite is done.
void FillMap(OffsetMap* map, FileHandle source, const std::string& path) {
  AddHeaderRecord(map, 0x80, 0x80, 4001);
  AddHeaderRecord(map, 0x280, 0x100, 209);
  AddHeaderRecord(map, 0x300, 0x180, 7);
  AddHeaderRecord(map, 0x380, 0x200, 65535);
  AddHeaderRecord(map, 0x400, 0x280, 0);
  AddHeaderRecord(map, 0xABCDEF00, 0x0ABCDE00, 12);
  Remainder remainder;
  remainder.oldStart = 0x480;
  remainder.oldEnd = 0x480 + 4 * 128;
  remainder.newStart = 0x300;
  remainder.source = source;
  remainder.sourceStart = 0x480;
  remainder.sourcePath = path;
  AddRemainder(map, remainder);
}

struct Case {
  std::string name;
  std::string input;
  std::string output;
};

// Each expected output follows from FillMap: [280] becomes [100] and its first Conference number
// 209, [100] is not in the map and goes with all its lines. Changing an entry of the map therefore
// means changing these texts too. The lone sign is worth a look: in "Conference:\t-" no digit
// follows it, so the 7 is put before it and the sign stays, giving "7-", whereas "-1" is replaced
// as a whole.
std::vector<Case> Cases() {
  const std::string mib(1 << 20, 'x');
  const std::string blanks(1 << 20, ' ');
  // Lines of 1 MiB in which some buffer's end, for 16-byte buffers, falls
  // right before a '[' or a "Conference" (periods of 3 and 14 bytes).
  std::string sections;
  std::string conferences;
  for (int i = 0; i < 350000; ++i) sections += "[8]";
  // In the case that uses this text, the section line takes 6 bytes and "XY: " 4, so after five
  // periods of 14 a "Conference" starts at byte 80, which is 5 * 16: the first byte of a new
  // 16-byte buffer, in the middle of a line. A rewriter that took a buffer's start for a line's
  // start would change its number.
  for (int i = 0; i < 75000; ++i) conferences += "Conference: 1 ";
  std::vector<Case> cases = {
      // Twelve digits make a named section, which goes with the one
      // before it.
      {"offsets in both cases and with leading zeros",
       "[80]\nA: 1\n[00000280]\nB: 2\n[ABCDEF00]\nC: 3\n[0000abcdef00]\n",
       "[80]\nA: 1\n[100]\nB: 2\n[abcde00]\nC: 3\n[0000abcdef00]\n"},
      {"[0], an offset inside a body and one past the end, left out",
       "[0]\nX: 0\n[180]\nY: 1\n[80]\nZ: 2\n[FFFFFF00]\nW: 3\n",
       "[80]\nZ: 2\n"},
      {"a dropped message with its named section",
       "[100]\nSubject: gone\n[vote:<a@b>]\nVotes = 1\n"
       "[300]\n[vote:<c@d>]\nConference: 12\n",
       "[180]\n[vote:<c@d>]\nConference: 7\n"},
      {"a named section first in the file",
       "[poll:<x@y>]\nConference: 1\n[80]\nConference: 2\n",
       "[80]\nConference: 4001\n"},
      {"text before the first section copied",
       "Preamble\r\n\n[vote:<no>x\n[280]\n",
       "Preamble\r\n\n[vote:<no>x\n[100]\n"},
      {"named sections of a kept message kept",
       "[280]\n[]\n[000000080]\n[poll:<p@q>]\nMaxVotes = 1\n",
       "[100]\n[]\n[000000080]\n[poll:<p@q>]\nMaxVotes = 1\n"},
      {"CR LF and LF mixed", "[80]\r\nA: 1\nConference: 3\r\n[280]\nB\r\n",
       "[80]\r\nA: 1\nConference: 4001\r\n[100]\nB\r\n"},
      {"a last line without line end", "[80]\nConference: 3",
       "[80]\nConference: 4001"},
      {"a last section line without line end", "Preamble\n[280]",
       "Preamble\n[100]"},
      {"a bare CR belongs to the line", "[280]\r\n[280]\r", "[100]\r\n[280]\r"},
      {"a bare CR before a section", "[380]\rX\n[280]\r\r\n[280]\n",
       "[380]\rX\n[280]\r\r\n[100]\n"},
      {"NUL bytes and bytes that are not UTF-8",
       std::string("[280]\nFrom: a\0b\xff\xfe\nConference: 5\0\n", 32),
       std::string("[100]\nFrom: a\0b\xff\xfe\nConference: 209\0\n", 34)},
      {"no Conference line: none added", "[280]\nSubject: x\n",
       "[100]\nSubject: x\n"},
      {"Conference = N", "[280]\nConference = 4001\n",
       "[100]\nConference = 209\n"},
      {"a negative number", "[300]\nConference: -1\n",
       "[180]\nConference: 7\n"},
      {"a Conference line without a number", "[300]\nConference:\t-\n",
       "[180]\nConference:\t7-\n"},
      {"the first Conference line of each section only",
       "[80]\nConference: 1\nConference: 2\n[vote:<v@w>]\nconference: 3\n"
       "Conference: 3\nConference: 4\n",
       "[80]\nConference: 4001\nConference: 2\n[vote:<v@w>]\nconference: 3\n"
       "Conference: 4001\nConference: 4\n"},
      {"the netstatus record and the remainder after it",
       "[400]\nConference: 1\n[480]\nConference: 9\n[490]\nX\n"
       "[500]\nConference: 9\n[580]\nConference: 9\n[600]\nY\n[680]\nZ\n",
       "[280]\nConference: 0\n[300]\nConference: 4001\n"
       "[380]\nConference: 0\n[400]\nConference: 65535\n[480]\nY\n"},
      {"the same section twice", "[80]\nA\n[80]\nB\n", "[80]\nA\n[80]\nB\n"},
      {"a '[' or a Conference inside a line starts nothing",
       "[100]\nSubject: see [80]\nBody\n[280]\nTo: a [vote:x]\n"
       "Subject: Conference: 5\nConference: 1\nConference: 2\n",
       "[100]\nTo: a [vote:x]\nSubject: Conference: 5\nConference: 209\n"
       "Conference: 2\n"},
      {"an empty file", "", ""},
      {"empty lines only", "\n\r\n\n", "\n\r\n\n"},
      {"a line of 1 MiB in a kept section",
       "[280]\nBody: " + mib + "\r\nConference: 1\n",
       "[100]\nBody: " + mib + "\r\nConference: 209\n"},
      {"a line of 1 MiB in a dropped section",
       "[100]\nBody: " + mib + "\n[280]\n", "[100]\n"},
      {"a named section of 1 MiB after a dropped one",
       "[100]\n[vote:" + mib + "]\r\nConference: 1\n[80]\n", "[80]\n"},
      {"a named section of 1 MiB first in the file",
       "[vote:" + mib + "]\nConference: 1\n[80]\nConference: 2\n",
       "[80]\nConference: 4001\n"},
      {"a line of 1 MiB beginning with '[' before the first section",
       "[" + mib + "\r\n[" + mib + "]\r\r\n[80]\n",
       "[" + mib + "\r\n[" + mib + "]\r\r\n[80]\n"},
      {"a named section of 1 MiB in a kept section",
       "[80]\nConference: 1\n[vote:" + mib + "]\r\nConference: 2\n",
       "[80]\nConference: 4001\n[vote:" + mib + "]\r\nConference: 4001\n"},
      // With 16-byte buffers the CR of these lines is a buffer's last byte
      // and their LF the next buffer's first.
      {"a named section's CR LF across buffers",
       "[vote:" + std::string(24, 'v') +
           "]\r\nConference: 1\n[80]\n"
           "Conference: 1\n[vote:" +
           std::string(24, 'v') + "]\r\nConference: 2\n",
       "[80]\nConference: 4001\n[vote:" + std::string(24, 'v') +
           "]\r\nConference: 4001\n"},
      {"a line of 1 MiB of sections before the first section",
       "Text " + sections + "\n[280]\n", "Text " + sections + "\n[100]\n"},
      {"a line of 1 MiB of Conference lines in a kept section",
       "[280]\nXY: " + conferences + "\nConference: 2\n",
       "[100]\nXY: " + conferences + "\nConference: 209\n"},
      {"a Conference line with 1 MiB of blanks",
       "[280]\nConference" + blanks + "=" + blanks + "-4001 x\n",
       "[100]\nConference" + blanks + "=" + blanks + "209 x\n"},
      {"a Conference line of 1 MiB without line end",
       "[380]\nConference:" + blanks, "[200]\nConference:" + blanks + "65535"},
  };
  return cases;
}

// Each case with buffers of 16 bytes up (so that every line crosses a
// buffer's end somewhere) and a map in memory and in a work file.
TEST(CompanionRewriteTest, Sections) {
  // Declared first so that it is destroyed last, after everything below that refers to files in
  // it.
  Folder folder;
  const std::string sourcePath = folder.path + "/MESSAGES.BAK";
  ASSERT_TRUE(testkit::WriteFileBytes(sourcePath, RemainderSource()));
  FileHandle source;
  ASSERT_TRUE(OpenForReading(sourcePath, &source));
  const std::string inPath = folder.path + "/HEADERS.DAT";
  const std::string outPath = folder.path + "/HEADERS.NEW";

  for (const Case& c : Cases()) {
    ASSERT_TRUE(testkit::WriteFileBytes(inPath, c.input));
    // The line starts found 32 at a time, where the CPU can, and one by one.
    for (const bool wide : {true, false}) {
      // RewriteCompanion asks Cpu().avx2 at every search, so changing the limit between runs
      // switches the search without any other change. Both ways must give the same bytes.
      LimitCpuFeaturesForTesting({true, wide});
      // The size 1 is raised to kMinCompanionBufferSize, 16, which also covers the rule for too
      // small a request; 17 shifts every buffer's end against the 16-byte runs. The wide search
      // needs at least 33 bytes from its starting point before it compares 32 at once, so of these
      // sizes 64 is the first that can reach that loop.
      for (size_t bufferSize : {size_t{1}, size_t{17}, size_t{64}, size_t{4096},
                                kCompanionBufferSize}) {
        for (size_t capacity : {kOffsetMapBufferEntries, size_t{1}}) {
          SCOPED_TRACE(c.name + ", buffer " + std::to_string(bufferSize) +
                       ", map capacity " + std::to_string(capacity) +
                       (wide ? "" : ", one by one"));
          // Built anew for each run, since the capacity is fixed when the map is started.
          // FinishOffsetMap has to come after the last entry and before RewriteCompanion, which
          // accepts only a finished map.
          OffsetMap map;
          StartOffsetMap(&map, folder.path + "/MESSAGES.MAP", capacity);
          FillMap(&map, source, sourcePath);
          ASSERT_TRUE(FinishOffsetMap(&map).ok());
          CompanionFiles files;
          files.inputPath = inPath;
          files.outputPath = outPath;
          ASSERT_TRUE(OpenForReading(inPath, &files.input));
          ASSERT_TRUE(CreateExclusive(outPath, 0644, &files.output));
          const Status rewritten = RewriteCompanion(files, &map, bufferSize);
          // Both handles are closed before the status is asserted, because a failed ASSERT leaves
          // the test at once.
          CloseFile(&files.input);
          CloseFile(&files.output);
          ASSERT_TRUE(rewritten.ok()) << DiagnosticLine(rewritten.failure());
          const std::string output = testkit::ReadFileOrEmpty(outPath);
          // Each run creates its output under the same name with CreateExclusive, so the file has
          // to be gone before the next one.
          RemoveFile(outPath);
          if (output != c.output) {
            // Where they part, rather than two MiB of text.
            size_t at = 0;
            // Stops at the first difference or at the end of the shorter text. at is then no
            // greater than either size, which keeps both substr calls below valid; when one text
            // is a prefix of the other, one of them prints as empty.
            while (at < output.size() && at < c.output.size() &&
                   output[at] == c.output[at]) {
              ++at;
            }
            ADD_FAILURE() << "output differs at byte " << at << " of "
                          << c.output.size() << ": got "
                          << testing::PrintToString(output.substr(at, 40))
                          << ", expected "
                          << testing::PrintToString(c.output.substr(at, 40));
          }
        }
      }
    }
  }
  // Ends the limit set in the loop, so that tests run after this one get the CPU's own features
  // again.
  RestoreCpuFeaturesForTesting();
  CloseFile(&source);
}

// Each case breaks one thing and checks all three parts of the failure: the exit code, the line
// shown to the user, which has the bare file name, and the diagnostic, which has the path and the
// errno text.
TEST(CompanionRewriteTest, Failures) {
  Folder folder;
  const std::string inPath = folder.path + "/headers.dat";
  const std::string outPath = folder.path + "/headers.NEW";
  ASSERT_TRUE(testkit::WriteFileBytes(inPath, "[80]\nConference: 1\n"));
  const bool haveDevFull = PathExists("/dev/full");

  // "not readable" and "closed" are both made by leaving a FileHandle as constructed, never
  // opened, so the system call on it reports EBADF without depending on file permissions, which
  // would not stop a run as root.
  struct FailureCase {
    const char* name;
    bool readable;             // the input opened for reading
    const char* output;        // "file", "closed" or "/dev/full"
    bool unreadableRemainder;  // the section points into a remainder whose
                               // source cannot be read
    ExitCode code;
    std::string line;
    std::string diagnostic;
  };
  const FailureCase cases[] = {
      {"input not readable", false, "file", false, ExitCode::kFileError,
       "System error occured trying to read headers.dat",
       "twnsweep: cannot read '" + inPath + "': " + ErrorText(EBADF)},
      {"output not writable", true, "closed", false, ExitCode::kFileError,
       "System error occured trying to create headers.NEW",
       "twnsweep: cannot write '" + outPath + "': " + ErrorText(EBADF)},
      {"disk full", true, "/dev/full", false, ExitCode::kDiskFull,
       "Error, disk full",
       "twnsweep: cannot write '/dev/full': " + ErrorText(ENOSPC)},
      {"remainder source not readable", true, "file", true,
       ExitCode::kFileError, "System error occured trying to read headers.dat",
       "twnsweep: cannot read copied record 'MESSAGES.BAK': " +
           ErrorText(EBADF)},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = c.output;
    if (output == "/dev/full" && !haveDevFull) {
      // Reported as a failure and not skipped, so that the disk-full path cannot go untested
      // unnoticed; the remaining cases still run.
      ADD_FAILURE() << "/dev/full is missing: the disk-full case not run";
      continue;
    }
    OffsetMap map;
    StartOffsetMap(&map, folder.path + "/MESSAGES.MAP");
    // The range 0x80 to 0x100 is one record, the one that [80] names. Its conference word can only
    // be read from a source that is not open, so the look-up itself fails. The user's line must
    // still name the companion file, while the diagnostic names the record's source.
    if (c.unreadableRemainder) {
      Remainder remainder;
      remainder.oldStart = 0x80;
      remainder.oldEnd = 0x100;
      remainder.sourcePath = "MESSAGES.BAK";  // never opened
      AddRemainder(&map, remainder);
    } else {
      AddHeaderRecord(&map, 0x80, 0x80, 1);
    }
    ASSERT_TRUE(FinishOffsetMap(&map).ok());
    CompanionFiles files;
    files.inputPath = inPath;
    if (c.readable) {
      ASSERT_TRUE(OpenForReading(inPath, &files.input));
    }
    if (output == "file") {
      files.outputPath = outPath;
      ASSERT_TRUE(CreateExclusive(outPath, 0644, &files.output));
    } else if (output == "closed") {
      files.outputPath = outPath;
    } else {
      // A device (/dev/full): opened as it is, which the program's own
      // opens refuse to do.
      files.outputPath = output;
      // Opened without O_CREAT, so a missing device gives an error instead of an ordinary file of
      // that name.
      files.output.fd = open(output.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(files.output.fd, 0);
    }
    const Status rewritten = RewriteCompanion(files, &map);
    CloseFile(&files.input);
    CloseFile(&files.output);
    // Removes outPath, not files.outputPath: in the disk-full case the latter is the device
    // itself, which must be left alone.
    RemoveFile(outPath);
    // Has to stop the case here, since failure() below is meaningful only for a status that is not
    // ok.
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.failure().code, c.code);
    EXPECT_EQ(rewritten.failure().line, c.line);
    EXPECT_EQ(DiagnosticLine(rewritten.failure()), c.diagnostic);
  }
}

// --- The real packets ------------------------------------------------------

// A second reading of a companion file, whole in memory: its groups, each
// an offset section with its lines and named sections.
struct Group {
  uint32_t offset = 0;
  std::vector<std::string> lines;  // with their line ends; [0] the section
  size_t named = 0;
};

// The length test comes first because front() and back() are undefined on an empty view. "[]"
// passes and so counts as a named section, having no digits.
bool SectionContent(std::string_view content) {
  return content.size() >= 2 && content.front() == '[' && content.back() == ']';
}

// Lengths 3 to 10 mean one to eight hex digits, which is as much as 32 bits hold. "[000000080]"
// has nine and is therefore a named section, whatever its value. offset is written only when the
// result is true.
bool OffsetContent(std::string_view content, uint32_t* offset) {
  if (!SectionContent(content) || content.size() < 3 || content.size() > 10) {
    return false;
  }
  uint32_t value = 0;
  for (char c : content.substr(1, content.size() - 2)) {
    const char* digits = "0123456789abcdef0123456789ABCDEF";
    // strchr also finds the string's terminator, so without the check a NUL byte would match at
    // index 32 and count as the digit 0.
    const char* at = c == '\0' ? nullptr : std::strchr(digits, c);
    if (at == nullptr) return false;
    // The two alphabets stand 16 apart: 'a' is at index 10 and 'A' at 26, and both give 10 modulo
    // 16.
    value = value * 16 + static_cast<uint32_t>((at - digits) % 16);
  }
  *offset = value;
  return true;
}

// A CR is taken off only when an LF followed it, and only one: "[280]\r\r\n" leaves "[280]\r",
// which is text and no section. The result points into the argument, which must outlive it.
std::string_view ContentOf(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// Groups in file order; lines before the first one are not in any.
std::vector<Group> Groups(const std::string& text) {
  std::vector<Group> groups;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    // A last line without an LF runs to the end of the text. Joined in order, the lines give back
    // every byte from the first offset section on.
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    uint32_t offset = 0;
    if (OffsetContent(ContentOf(line), &offset)) {
      groups.push_back(Group{offset, {line}, 0});
    } else if (!groups.empty()) {
      groups.back().lines.push_back(line);
      if (SectionContent(ContentOf(line))) ++groups.back().named;
    }
  }
  return groups;
}

// Every framed record's old offset is in exactly one of the two members. Iterating kept gives
// ascending old offsets, the order in which the records stand in the packet.
struct RealMap {
  std::map<uint32_t, MappedRecord> kept;
  std::vector<uint32_t> dropped;
};

// Frames the message file as the scan does and drops every twentieth
// header record; the rest move up. Every seventh kept one gets conference
// 9999, as a move to a duplicates' conference would give it.
RealMap DropEveryTwentieth(const std::string& packet) {
  RealMap real;
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  // Both positions begin after the file's first record, which holds no message. They stay equal
  // until the first drop: if record 19 is 3 blocks long, record 20 is written where 19 stood, 3
  // blocks lower than before.
  uint64_t old = kRecordSize;
  uint64_t written = kRecordSize;
  // The difference is unsigned, so old must not pass the packet's size; the block counts accepted
  // by ClassifyRecord are what moves it.
  for (int i = 0; packet.size() - old >= kRecordSize; ++i) {
    const int32_t blocks = ReadBlockCount(bytes + old);
    const RecordKind kind = ClassifyRecord(blocks, old, packet.size());
    EXPECT_NE(kind, RecordKind::kNetstatus) << "at " << old;
    if (kind == RecordKind::kNetstatus) break;
    if (i % 20 == 19) {
      real.dropped.push_back(static_cast<uint32_t>(old));
    } else {
      // i counts dropped records too, so 0, 7, 14 and 21 get 9999, but 119, also a multiple of 7,
      // is dropped before it comes to this.
      const uint16_t word =
          i % 7 == 0 ? 9999 : DecodeLe16(bytes + old + kConferenceOffset);
      MappedRecord& record = real.kept[static_cast<uint32_t>(old)];
      record.newOffset = static_cast<uint32_t>(written);
      record.conference = word;
      // Only kept records advance the output position, while old below advances for every record;
      // the gap between the two is the size of all that was dropped so far.
      written += static_cast<uint64_t>(blocks) * kRecordSize;
    }
    old += static_cast<uint64_t>(blocks) * kRecordSize;
  }
  return real;
}

// Uses EXPECT throughout because ASSERT macros need a function that returns void. It removes its
// output before returning, so it can be called again with the same folder.
std::string Rewritten(const std::string& folder, const std::string& inPath,
                      const RealMap& real, size_t capacity) {
  OffsetMap map;
  StartOffsetMap(&map, folder + "/MESSAGES.MAP", capacity);
  for (const auto& [old, record] : real.kept) {
    AddHeaderRecord(&map, old, record.newOffset, record.conference);
  }
  EXPECT_TRUE(FinishOffsetMap(&map).ok());
  CompanionFiles files;
  files.inputPath = inPath;
  files.outputPath = folder + "/OUT.NEW";
  EXPECT_TRUE(OpenForReading(inPath, &files.input));
  EXPECT_TRUE(CreateExclusive(files.outputPath, 0644, &files.output));
  const Status rewritten = RewriteCompanion(files, &map);
  EXPECT_TRUE(rewritten.ok()) << DiagnosticLine(rewritten.failure());
  CloseFile(&files.input);
  CloseFile(&files.output);
  std::string out = testkit::ReadFileOrEmpty(files.outputPath);
  RemoveFile(files.outputPath);
  return out;
}

// Every kept section has exactly its lines and its new offset; every
// Conference line of its first kind per section says the conference word
// given; no dropped record keeps a section.
void ExpectFollowed(const std::string& input, const std::string& output,
                    const RealMap& real) {
  const std::vector<Group> before = Groups(input);
  const std::vector<Group> after = Groups(output);
  size_t k = 0;
  for (const Group& group : before) {
    auto kept = real.kept.find(group.offset);
    // A section that was not kept must name a record dropped on purpose. Otherwise the framing in
    // DropEveryTwentieth or the companion file is off, and its absence from the output would prove
    // nothing.
    if (kept == real.kept.end()) {
      EXPECT_TRUE(std::count(real.dropped.begin(), real.dropped.end(),
                             group.offset) == 1)
          << "a section at " << std::hex << group.offset
          << ", which is no header record";
      continue;
    }
    ASSERT_LT(k, after.size()) << "sections missing from the output";
    const Group& moved = after[k++];
    // Sixteen bytes are enough: the longest text, "[ffffffff]", takes ten and a NUL.
    char offset[16];
    std::snprintf(offset, sizeof offset, "[%x]", kept->second.newOffset);
    EXPECT_EQ(ContentOf(moved.lines[0]), offset);
    // Must stop here on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(moved.lines.size(), group.lines.size()) << offset;
    // The section line's end, and every other line, as they were but for
    // the number of the first Conference line of each section.
    EXPECT_EQ(moved.lines[0].substr(ContentOf(moved.lines[0]).size()),
              group.lines[0].substr(ContentOf(group.lines[0]).size()));
    bool seen = false;
    for (size_t i = 1; i < group.lines.size(); ++i) {
      const std::string& line = group.lines[i];
      // A named section starts the search for a Conference line again, as it does in the rewriter,
      // but the number expected is still that of the record of the whole group.
      if (SectionContent(ContentOf(line))) seen = false;
      if (!seen && line.rfind("Conference: ", 0) == 0) {
        seen = true;
        // Everything from the first CR or LF on, so that the expected line keeps the line end the
        // input had.
        const std::string tail = line.substr(line.find_first_of("\r\n"));
        EXPECT_EQ(
            moved.lines[i],
            "Conference: " + std::to_string(kept->second.conference) + tail)
            << offset;
        continue;
      }
      EXPECT_EQ(moved.lines[i], line) << offset;
    }
  }
  EXPECT_EQ(k, after.size()) << "sections in the output that were not kept";
}

TEST(CompanionRewriteTest, RealPackets) {
  struct Packet {
    const char* folder;
    const char* file;
    size_t offsetSections;
    size_t namedSections;
    const char* lineEnds;
  } packets[] = {
      {"synchronet321-hispamsx", "HEADERS.DAT", 1880, 0, "LF and CR LF"},
      {"synchronet321-hispamsx", "VOTING.DAT", 157, 157, "LF"},
      {"vision3-testbbs", "HEADERS.DAT", 1, 0, "CR LF"},
  };
  // Gathers the names of absent files so that the packets that are there still get checked; the
  // skip comes only after the loop.
  std::string missing;
  for (const Packet& p : packets) {
    SCOPED_TRACE(std::string(p.folder) + "/" + p.file);
    const std::string dir = testkit::RealDataDir() + p.folder + "/extracted";
    std::string packet;
    std::string input;
    if (!testkit::ReadFileBytes(dir + "/MESSAGES.DAT", &packet) ||
        !testkit::ReadFileBytes(dir + "/" + p.file, &input)) {
      missing += " " + dir + "/" + p.file;
      continue;
    }
    const std::vector<Group> groups = Groups(input);
    size_t named = 0;
    for (const Group& group : groups) named += group.named;
    // The counts are asserted before anything is rewritten, so a parser that found no sections
    // could not pass by comparing nothing with nothing.
    ASSERT_EQ(groups.size(), p.offsetSections);
    ASSERT_EQ(named, p.namedSections);
    size_t lf = 0;
    size_t crlf = 0;
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '\n') continue;
      ++lf;
      if (i > 0 && input[i - 1] == '\r') ++crlf;
    }
    // With some LFs but no CR before any of them the file is "LF"; when every LF has one it is "CR
    // LF"; anything between is mixed.
    ASSERT_STREQ(crlf == 0    ? "LF"
                 : crlf == lf ? "CR LF"
                              : "LF and CR LF",
                 p.lineEnds);

    const RealMap real = DropEveryTwentieth(packet);
    Folder folder;
    for (size_t capacity : {kOffsetMapBufferEntries, size_t{64}}) {
      SCOPED_TRACE("map capacity " + std::to_string(capacity));
      const std::string output =
          Rewritten(folder.path, dir + "/" + p.file, real, capacity);
      ExpectFollowed(input, output, real);
      // Record 0 is neither dropped nor moved, but being a multiple of 7 it is given conference
      // 9999. Equal output thus shows that the number is not added anywhere when the section has
      // no Conference line to hold it.
      if (p.offsetSections == 1) {
        // Its only message stays where it was: nothing to change, CR LF
        // and all, and no Conference line added.
        EXPECT_EQ(output, input);
      }
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "real packet not found:" << missing;
}

}  // namespace
}  // namespace twinsweep
