#include "writer/companion_rewrite.h"

#include <immintrin.h>

#include <cstring>

#include "platform/buffered_file.h"
#include "platform/cpu_features.h"
#include "qwk/companion_sections.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

// Where the line being read belongs.
enum class Group : uint8_t {
  kPreamble,  // before the first section line: copied
  kKept,      // a mapped offset section and its named sections
  kDropped,   // an offset section the map does not hold, or a named
              // section before the first offset section
};

struct Rewrite {
  const CompanionFiles* files = nullptr;
  OffsetMap* map = nullptr;
  FileBuffer buffer;
  size_t capacity = 0;
  size_t pos = 0;             // the next byte to handle
  size_t end = 0;             // the bytes read into the buffer
  uint64_t bufferOffset = 0;  // the input offset of buffer[0]
  bool atEnd = false;         // the input's last byte has been read
  BufferedWriter out;
  // Bytes of the buffer to be copied as they are, gathered so that a run
  // of lines copied whole costs one write.
  const uint8_t* run = nullptr;
  size_t runLength = 0;
  Group group = Group::kPreamble;
  // pos is inside a line that is copied or left out whole.
  bool midLine = false;
  uint16_t conference = 0;  // of the kept group's record
  // The current section's first Conference line is behind.
  bool conferenceSeen = false;
  Status status;  // a failure of reading; the writer keeps its own
};

std::string ReadLine(const CompanionFiles& files) {
  return "System error occured trying to read " + FileNameOf(files.inputPath);
}

void NoteReadFailure(Rewrite* rw, int error) {
  rw->status = SystemFailure(ExitCode::kFileError, ReadLine(*rw->files),
                             "cannot read", rw->files->inputPath, error);
}

// A look-up that failed: the input's line, the map's diagnostic.
void NoteLookUpFailure(Rewrite* rw) {
  Failure failure = rw->map->lookUpFailure;
  failure.code = ExitCode::kFileError;
  failure.line = ReadLine(*rw->files);
  rw->status = failure;
}

Failure OutputFailure(const CompanionFiles& files, int error) {
  return WriteFailure(
      files.outputPath, error,
      "System error occured trying to create " + FileNameOf(files.outputPath));
}

void FlushRun(Rewrite* rw) {
  if (rw->runLength > 0) WriteBytes(&rw->out, rw->run, rw->runLength);
  rw->runLength = 0;
}

// Bytes of the buffer, copied as they are.
void Copy(Rewrite* rw, const uint8_t* data, size_t n) {
  if (n == 0) return;
  if (rw->runLength > 0 && rw->run + rw->runLength == data) {
    rw->runLength += n;
    return;
  }
  FlushRun(rw);
  rw->run = data;
  rw->runLength = n;
}

// Bytes made here, or from outside the buffer.
void Write(Rewrite* rw, const uint8_t* data, size_t n) {
  FlushRun(rw);
  if (n > 0) WriteBytes(&rw->out, data, n);
}

// Whether a line whose content starts so may be a Conference line; any
// other line passes the edit unchanged.
constexpr size_t kConferenceKeyLength = 10;

bool MayBeConferenceLine(const uint8_t* content, size_t n) {
  return n >= kConferenceKeyLength &&
         std::memcmp(content, "Conference", kConferenceKeyLength) == 0;
}

// The conference word as unsigned decimal; returns its length.
size_t FormatConference(uint16_t conference, uint8_t* out) {
  uint8_t reversed[5];
  size_t n = 0;
  unsigned value = conference;
  do {
    reversed[n++] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// The first line start in buffer (from, end) that begins with '[' (or
// 'C', when conferenceWanted): the next line that may be a section line or
// a Conference line. end when there is none. Every other line is copied or
// left out as it is, so most lines are never looked at one by one. Each
// byte is looked at by each of the two searches at most once.
size_t NextLineThatMayMatter(const uint8_t* buffer, size_t from, size_t end,
                             bool conferenceWanted) {
  const uint8_t* const stop = buffer + end;
  const uint8_t* p = buffer + from + 1;
  if (p >= stop) return end;
  const auto* bracket = static_cast<const uint8_t*>(
      std::memchr(p, '[', static_cast<size_t>(stop - p)));
  for (;;) {
    const uint8_t* limit = bracket != nullptr ? bracket : stop;
    const uint8_t* c = conferenceWanted
                           ? static_cast<const uint8_t*>(std::memchr(
                                 p, 'C', static_cast<size_t>(limit - p)))
                           : nullptr;
    const uint8_t* hit = c != nullptr ? c : bracket;
    if (hit == nullptr) return end;
    if (hit[-1] == '\n') return static_cast<size_t>(hit - buffer);
    p = hit + 1;
    if (hit == bracket) {
      bracket = static_cast<const uint8_t*>(
          std::memchr(p, '[', static_cast<size_t>(stop - p)));
    }
  }
}

#define TWINSWEEP_SCAN_TARGET __attribute__((target("avx2")))

// The same, 32 line starts at a time: the bytes that follow an LF, among
// them those that are '[' or (when conferenceWanted) 'C'. It costs a third
// of the searches above on the real packets' HEADERS.DAT, whose base64 and
// words hold a 'C' every 130 bytes.
TWINSWEEP_SCAN_TARGET size_t NextLineThatMayMatterWide(const uint8_t* buffer,
                                                       size_t from, size_t end,
                                                       bool conferenceWanted) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i bracket = _mm256_set1_epi8('[');
  const __m256i key = _mm256_set1_epi8(conferenceWanted ? 'C' : '[');
  size_t at = from + 1;
  for (; end - at >= 32 && at < end; at += 32) {
    const __m256i before =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + at - 1));
    const __m256i here =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + at));
    const __m256i starts =
        _mm256_and_si256(_mm256_cmpeq_epi8(before, lf),
                         _mm256_or_si256(_mm256_cmpeq_epi8(here, bracket),
                                         _mm256_cmpeq_epi8(here, key)));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(starts));
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; at < end; ++at) {
    if (buffer[at - 1] == '\n' &&
        (buffer[at] == '[' || (conferenceWanted && buffer[at] == 'C'))) {
      return at;
    }
  }
  return end;
}

size_t NextLineStart(const uint8_t* buffer, size_t from, size_t end,
                     bool conferenceWanted) {
  return Cpu().avx2
             ? NextLineThatMayMatterWide(buffer, from, end, conferenceWanted)
             : NextLineThatMayMatter(buffer, from, end, conferenceWanted);
}

// Whole lines that change nothing: copied, or left out with their group.
void Pass(Rewrite* rw, const uint8_t* data, size_t n) {
  if (rw->group != Group::kDropped) Copy(rw, data, n);
}

// Moves the bytes not yet handled to the front of the buffer and reads
// more after them. False on a read error.
bool Refill(Rewrite* rw) {
  FlushRun(rw);
  if (rw->pos > 0) {
    const size_t keep = rw->end - rw->pos;
    std::memmove(rw->buffer.get(), rw->buffer.get() + rw->pos, keep);
    rw->bufferOffset += rw->pos;
    rw->pos = 0;
    rw->end = keep;
  }
  const size_t want = rw->capacity - rw->end;
  if (want == 0 || rw->atEnd) return true;
  const int64_t got = ReadAt(rw->files->input, rw->bufferOffset + rw->end,
                             rw->buffer.get() + rw->end, want);
  if (got < 0) {
    NoteReadFailure(rw, LastError());
    return false;
  }
  rw->end += static_cast<size_t>(got);
  // ReadAt stops short only at the end of the file.
  if (static_cast<size_t>(got) < want) rw->atEnd = true;
  return true;
}

// Content bytes of a kept line that may hold the section's first
// Conference line, fed to the edit until the rest is a plain copy.
void EditPiece(Rewrite* rw, ConferenceEdit* edit, const uint8_t* data,
               size_t n) {
  constexpr size_t kStaged = 64;
  uint8_t staged[kStaged + kMaxConferenceStepBytes];
  size_t used = 0;
  size_t i = 0;
  for (; i < n && !edit->Copying(); ++i) {
    used += StepConferenceEdit(edit, data[i], staged + used);
    if (used >= kStaged) {
      Write(rw, staged, used);
      used = 0;
    }
  }
  Write(rw, staged, used);
  Copy(rw, data + i, n - i);
}

void EndEdit(Rewrite* rw, ConferenceEdit* edit) {
  uint8_t tail[kMaxConferenceStepBytes];
  Write(rw, tail, EndConferenceEdit(edit, tail));
  if (edit->matched) rw->conferenceSeen = true;
}

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A line held whole that begins with the key: when it is a Conference line,
// writes it with its number replaced at once, the same bytes that a
// ConferenceEdit gives byte by byte for a line that goes by in pieces, and
// returns true.
bool EditWholeConferenceLine(Rewrite* rw, const uint8_t* line, size_t content,
                             size_t length) {
  size_t at = kConferenceKeyLength;
  while (at < content && IsBlank(line[at])) ++at;
  if (at == content || (line[at] != ':' && line[at] != '=')) return false;
  ++at;
  while (at < content && IsBlank(line[at])) ++at;
  // The number's place; a sign without digits after it stays, after it.
  const size_t place = at;
  if (at < content && (line[at] == '+' || line[at] == '-')) ++at;
  const size_t digits = at;
  while (at < content && IsDigit(line[at])) ++at;
  const size_t rest = at > digits ? at : place;
  uint8_t number[kMaxConferenceStepBytes];
  Copy(rw, line, place);
  Write(rw, number, FormatConference(rw->conference, number));
  Copy(rw, line + rest, length - rest);
  rw->conferenceSeen = true;
  return true;
}

void OffsetSection(Rewrite* rw, uint32_t offset, const uint8_t* lineEnd,
                   size_t lineEndLength) {
  MappedRecord record;
  switch (LookUpOffset(rw->map, offset, &record)) {
    case LookUp::kFound: {
      rw->group = Group::kKept;
      rw->conference = record.conference;
      rw->conferenceSeen = false;
      uint8_t text[kMaxOffsetSectionLength];
      Write(rw, text, FormatOffsetSection(record.newOffset, text));
      Copy(rw, lineEnd, lineEndLength);
      return;
    }
    case LookUp::kAbsent:
      rw->group = Group::kDropped;
      return;
    case LookUp::kFailed:
      NoteLookUpFailure(rw);
      return;
  }
}

// A line held whole in the buffer: content bytes, then its line end.
void WholeLine(Rewrite* rw, const uint8_t* line, size_t content,
               size_t length) {
  uint32_t offset = 0;
  switch (ClassifySectionLine(line, content, &offset)) {
    case SectionLine::kOffset:
      OffsetSection(rw, offset, line + content, length - content);
      return;
    case SectionLine::kNamed:
      if (rw->group == Group::kPreamble) rw->group = Group::kDropped;
      if (rw->group == Group::kKept) {
        rw->conferenceSeen = false;
        Copy(rw, line, length);
      }
      return;
    case SectionLine::kNone:
      break;
  }
  switch (rw->group) {
    case Group::kPreamble:
      Copy(rw, line, length);
      return;
    case Group::kDropped:
      return;
    case Group::kKept:
      if (rw->conferenceSeen || !MayBeConferenceLine(line, content) ||
          !EditWholeConferenceLine(rw, line, content, length)) {
        Copy(rw, line, length);
      }
      return;
  }
}

// Copies input bytes [from, to) as they are.
void CopyInput(Rewrite* rw, uint64_t from, uint64_t to) {
  uint8_t chunk[4096];
  while (from < to) {
    size_t want = sizeof chunk;
    if (to - from < want) want = static_cast<size_t>(to - from);
    const int64_t got = ReadAt(rw->files->input, from, chunk, want);
    if (got < 0) {
      NoteReadFailure(rw, LastError());
      return;
    }
    if (got != static_cast<int64_t>(want)) {
      // Read once already: the file shrank under the run.
      rw->status = ReasonFailure(ExitCode::kFileError, ReadLine(*rw->files),
                                 "cannot read", rw->files->inputPath,
                                 "the file ends too soon");
      return;
    }
    Write(rw, chunk, want);
    from += want;
  }
}

// A line that fills the buffer without a line end: longer than any offset
// section, so a section line only if it is named. It goes by a buffer at
// a time. Where it stands decides what becomes of it, but for a line that
// begins with '[' before the first section: only its last byte tells
// whether it is a named section (left out) or text (copied), so it is read
// to its end first and then copied from the input.
void LongLine(Rewrite* rw) {
  enum class Mode { kCopy, kEdit, kSkip, kUndecided };
  const uint8_t first = rw->buffer[rw->pos];
  const uint64_t lineStart = rw->bufferOffset + rw->pos;
  Mode mode = Mode::kCopy;
  switch (rw->group) {
    case Group::kPreamble:
      mode = first == '[' ? Mode::kUndecided : Mode::kCopy;
      break;
    case Group::kDropped:
      mode = Mode::kSkip;
      break;
    case Group::kKept:
      // The buffer holds more than the key: the line's start tells.
      mode =
          !rw->conferenceSeen && MayBeConferenceLine(rw->buffer.get() + rw->pos,
                                                     rw->end - rw->pos)
              ? Mode::kEdit
              : Mode::kCopy;
      break;
  }
  ConferenceEdit edit;
  if (mode == Mode::kEdit) StartConferenceEdit(&edit, rw->conference);
  auto piece = [&](const uint8_t* data, size_t n) {
    if (mode == Mode::kCopy) Copy(rw, data, n);
    if (mode == Mode::kEdit) EditPiece(rw, &edit, data, n);
  };

  uint8_t last = 0;  // the line's last content byte so far
  for (;;) {
    const uint8_t* start = rw->buffer.get() + rw->pos;
    const size_t avail = rw->end - rw->pos;
    const void* lf = std::memchr(start, '\n', avail);
    if (lf != nullptr || rw->atEnd) {
      const LineSpan line = FirstLine(start, avail);
      piece(start, line.contentLength);
      if (line.contentLength > 0) last = start[line.contentLength - 1];
      if (mode == Mode::kEdit) EndEdit(rw, &edit);
      if (mode == Mode::kCopy || mode == Mode::kEdit) {
        Copy(rw, start + line.contentLength, line.length - line.contentLength);
      }
      rw->pos += line.length;
      break;
    }
    // A CR at the buffer's end may begin the line end: it waits for the
    // next byte.
    const size_t n = start[avail - 1] == '\r' ? avail - 1 : avail;
    piece(start, n);
    if (n > 0) last = start[n - 1];
    rw->pos += n;
    if (rw->out.failed || !Refill(rw)) return;
  }

  const bool section = first == '[' && last == ']';
  switch (mode) {
    case Mode::kCopy:
      // A named section of a kept group starts a section of its own.
      if (rw->group == Group::kKept && section) rw->conferenceSeen = false;
      break;
    case Mode::kEdit:
    case Mode::kSkip:
      break;
    case Mode::kUndecided:
      if (section) {
        rw->group = Group::kDropped;
      } else {
        CopyInput(rw, lineStart, rw->bufferOffset + rw->pos);
      }
      break;
  }
}

}  // namespace

Status RewriteCompanion(const CompanionFiles& files, OffsetMap* map,
                        size_t bufferSize) {
  Rewrite rw;
  rw.files = &files;
  rw.map = map;
  rw.capacity = bufferSize < kMinCompanionBufferSize ? kMinCompanionBufferSize
                                                     : bufferSize;
  rw.buffer = AllocateFileBuffer(rw.capacity);
  AttachWriter(&rw.out, files.output, rw.capacity);

  while (rw.status.ok() && !rw.out.failed) {
    if (rw.pos == rw.end) {
      if (rw.atEnd || !Refill(&rw)) break;
      continue;
    }
    uint8_t* buffer = rw.buffer.get();
    const uint8_t* start = buffer + rw.pos;
    const size_t avail = rw.end - rw.pos;
    if (rw.midLine) {
      const void* lf = std::memchr(start, '\n', avail);
      const size_t n =
          lf != nullptr
              ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) + 1
              : avail;
      Pass(&rw, start, n);
      rw.pos += n;
      rw.midLine = lf == nullptr;
      continue;
    }
    // At the start of a line.
    const bool conferenceWanted =
        rw.group == Group::kKept && !rw.conferenceSeen;
    if (conferenceWanted && start[0] == 'C' && avail < 10 && !rw.atEnd) {
      // Too few bytes to tell a Conference line.
      if (!Refill(&rw)) break;
      continue;
    }
    if (start[0] != '[' &&
        !(conferenceWanted && MayBeConferenceLine(start, avail))) {
      // Lines that change nothing, up to the next one that may.
      const size_t next =
          NextLineStart(buffer, rw.pos, rw.end, conferenceWanted);
      if (next < rw.end) {
        Pass(&rw, start, next - rw.pos);
        rw.pos = next;
        continue;
      }
      // Up to the last line end; the line after it may still turn out to
      // matter once more of it is read. No line end at all: the line goes
      // on past the buffer, and is passed as it comes.
      size_t n = avail;
      while (n > 0 && start[n - 1] != '\n') --n;
      rw.midLine = n == 0;
      if (n == 0) n = avail;
      Pass(&rw, start, n);
      rw.pos += n;
      continue;
    }
    const LineSpan line = FirstLine(start, avail);
    if (start[line.length - 1] == '\n' || rw.atEnd) {
      WholeLine(&rw, start, line.contentLength, line.length);
      rw.pos += line.length;
    } else if (rw.pos > 0 || rw.end < rw.capacity) {
      if (!Refill(&rw)) break;
    } else {
      LongLine(&rw);
    }
  }
  if (!rw.status.ok()) return rw.status;
  FlushRun(&rw);
  if (!FlushWriter(&rw.out)) return OutputFailure(files, rw.out.error);
  return Status();
}

}  // namespace twinsweep
