// Fuzz target: the rewrite of a companion file (HEADERS.DAT, VOTING.DAT)
// over arbitrary section text and an arbitrary offset map, compared byte
// for byte with a second reading of the text, whole in memory.
//
// Input:
//   byte 0     the rewrite's buffers: 16 + the byte
//   byte 1     the map's entries in memory: 1 + (byte & 15), or all of
//              them when bit 7 is set
//   byte 2     bits 0..5: header records; bits 6..7: whole records of a
//              netstatus remainder after them, two for each
//   3 bytes    for each header record: its blocks (1 + (byte & 7)),
//              dropped when bit 7 is set; then its conference word, LE
//   the rest   the companion file
// The records stand from 0x80 on, back to back; the kept ones move up over
// the dropped ones. The remainder's conference words are read from a file
// of known bytes.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "writer/companion_rewrite.h"
#include "writer/offset_map.h"

namespace twinsweep::fuzz {
namespace {

constexpr size_t kHeaderBytes = 3;

struct Record {
  uint32_t newOffset;
  uint16_t conference;
};

struct Model {
  std::map<uint32_t, Record> kept;
  uint32_t remainderStart = 0;
  uint32_t remainderEnd = 0;
  uint32_t remainderNew = 0;
  std::string source;  // the remainder's file, whole
};

uint8_t SourceByte(size_t at) { return static_cast<uint8_t>(at * 131 + 7); }

bool Find(const Model& model, uint32_t offset, Record* out) {
  if (offset >= model.remainderStart && offset < model.remainderEnd) {
    const uint32_t into = offset - model.remainderStart;
    if (into % 128 != 0) return false;
    const size_t at = offset + 123u;
    out->newOffset = model.remainderNew + into;
    out->conference =
        static_cast<uint16_t>(SourceByte(at) | SourceByte(at + 1) << 8);
    return true;
  }
  auto it = model.kept.find(offset);
  if (it == model.kept.end()) return false;
  *out = it->second;
  return true;
}

bool OffsetContent(std::string_view content, uint32_t* offset) {
  if (content.size() < 3 || content.size() > 10) return false;
  uint32_t value = 0;
  for (char c : content.substr(1, content.size() - 2)) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  *offset = value;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where a Conference line's number stands: [*start, *end), empty where it
// is to be put in.
bool ConferenceNumber(std::string_view content, size_t* start, size_t* end) {
  constexpr std::string_view kKey = "Conference";
  if (content.substr(0, kKey.size()) != kKey) return false;
  size_t i = kKey.size();
  while (i < content.size() && IsBlank(content[i])) ++i;
  if (i == content.size() || (content[i] != ':' && content[i] != '=')) {
    return false;
  }
  ++i;
  while (i < content.size() && IsBlank(content[i])) ++i;
  *start = *end = i;
  size_t j = i;
  if (j < content.size() && (content[j] == '+' || content[j] == '-')) ++j;
  if (j < content.size() && IsDigit(content[j])) {
    while (j < content.size() && IsDigit(content[j])) ++j;
    *end = j;
  }
  return true;
}

std::string Expected(std::string_view text, const Model& model) {
  enum class Group { kPreamble, kKept, kDropped } group = Group::kPreamble;
  uint16_t conference = 0;
  bool seen = false;
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    std::string_view content = line;
    if (lf != std::string_view::npos) {
      content.remove_suffix(1);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    const std::string_view lineEnd = line.substr(content.size());
    const bool section =
        content.size() >= 2 && content.front() == '[' && content.back() == ']';
    uint32_t offset = 0;
    if (section && OffsetContent(content, &offset)) {
      Record record;
      if (!Find(model, offset, &record)) {
        group = Group::kDropped;
        continue;
      }
      group = Group::kKept;
      conference = record.conference;
      seen = false;
      char hex[16];
      std::snprintf(hex, sizeof hex, "[%x]", record.newOffset);
      out += hex;
      out += lineEnd;
      continue;
    }
    if (section) {
      if (group == Group::kPreamble) group = Group::kDropped;
      if (group == Group::kKept) {
        seen = false;
        out += line;
      }
      continue;
    }
    if (group == Group::kDropped) continue;
    size_t start = 0;
    size_t stop = 0;
    if (group == Group::kKept && !seen &&
        ConferenceNumber(content, &start, &stop)) {
      seen = true;
      out += content.substr(0, start);
      out += std::to_string(conference);
      out += content.substr(stop);
      out += lineEnd;
      continue;
    }
    out += line;
  }
  return out;
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep;
  using namespace twinsweep::fuzz;
  if (size < kHeaderBytes) return 0;
  const size_t bufferSize = kMinCompanionBufferSize + data[0];
  const size_t capacity =
      (data[1] & 0x80) != 0 ? kOffsetMapBufferEntries : 1 + (data[1] & 15u);
  const size_t records = data[2] & 63u;
  const uint32_t remainderRecords = static_cast<uint32_t>(data[2] >> 6) * 2;
  size_t at = kHeaderBytes;
  if (size - at < records * 3) return 0;

  const std::string& folder = ScratchFolder("companion");
  static OffsetMap mapOnce;  // its buffer reserved once per capacity
  OffsetMap* map = &mapOnce;
  StartOffsetMap(map, folder + "/MESSAGES.MAP", capacity);
  Model model;
  uint32_t old = 128;
  uint32_t written = 128;
  for (size_t i = 0; i < records; ++i, at += 3) {
    const uint32_t blocks = 1 + (data[at] & 7u);
    const uint16_t conference = DecodeLe16(data + at + 1);
    if ((data[at] & 0x80) == 0) {
      AddHeaderRecord(map, old, written, conference);
      model.kept[old] = {written, conference};
      written += blocks * 128;
    }
    old += blocks * 128;
  }
  FileHandle source;
  const std::string sourcePath = folder + "/MESSAGES.BAK";
  if (remainderRecords > 0) {
    model.remainderStart = old;
    model.remainderEnd = old + remainderRecords * 128;
    model.remainderNew = written;
    model.source.resize(model.remainderEnd);
    for (size_t i = 0; i < model.source.size(); ++i) {
      model.source[i] = static_cast<char>(SourceByte(i));
    }
    WriteWholeFile(sourcePath, model.source);
    if (!OpenForReading(sourcePath, &source)) Broken("cannot open the source");
    Remainder remainder;
    remainder.oldStart = model.remainderStart;
    remainder.oldEnd = model.remainderEnd;
    remainder.newStart = model.remainderNew;
    remainder.source = source;
    remainder.sourceStart = model.remainderStart;
    remainder.sourcePath = sourcePath;
    if (!AddRemainder(map, remainder)) Broken("a remainder refused");
  }
  if (!FinishOffsetMap(map).ok()) Broken("the map failed");

  const std::string_view text(reinterpret_cast<const char*>(data + at),
                              size - at);
  const std::string inPath = folder + "/HEADERS.DAT";
  const std::string outPath = folder + "/HEADERS.NEW";
  WriteWholeFile(inPath, text);
  RemovePath(outPath);
  CompanionFiles files;
  files.inputPath = inPath;
  files.outputPath = outPath;
  if (!OpenForReading(inPath, &files.input) ||
      !CreateExclusive(outPath, 0600, &files.output)) {
    Broken("cannot open the files");
  }
  const Status rewritten = RewriteCompanion(files, map, bufferSize);
  CloseFile(&files.input);
  CloseFile(&files.output);
  CloseFile(&source);
  if (!rewritten.ok()) Broken("the rewrite failed");
  std::string output;
  if (!ReadWholeFileBytes(outPath, &output)) Broken("cannot read the output");
  if (output != Expected(text, model)) {
    Broken("the rewrite differs from a second reading");
  }
  // The map's work file goes with the next input's start, or at exit.
  return 0;
}
