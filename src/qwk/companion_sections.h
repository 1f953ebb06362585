// HEADERS.DAT and VOTING.DAT, the companion files that today's packets
// carry beside MESSAGES.DAT: text files of sections that point into the
// message file by byte offset (HEADERS.DAT: a message's full headers;
// VOTING.DAT: polls, votes and closures).
//
// Lines. A line ends at LF: its line end is that LF, or CR LF when a CR
// stands right before it. Any other CR (a bare CR) belongs to the line, and
// so does a CR right before the end of the file. A last piece without LF is
// a line. The content of a line is the line without its line end. CR LF and
// LF mix within one file; NUL bytes and bytes that are not UTF-8 are text
// like any other.
//
// Sections. A section line is a line whose content begins with '[' and
// ends with ']'. It is one of:
//   offset section  '[' 1 to 8 hexadecimal digits (either case, leading
//                   zeros allowed) ']': the offset in MESSAGES.DAT of a
//                   record's 128-byte header ("[80]" is the first record
//                   after the packet's own); the lines up to the next
//                   section line belong to it ("Key: value", "Key = value")
//   named section   any other section line ("[vote:<msgid>]",
//                   "[poll:<msgid>]"); it belongs to the offset section
//                   before it (in VOTING.DAT a header-only record has an
//                   empty offset section right before its named one)
//
// The Conference line. A line whose content begins with "Conference" in
// exactly this case, then any blanks (spaces or tabs), then ':' or '=',
// then any blanks: the number is what follows, an optional sign and the
// digits after it. Replacing it takes the sign and the digits whole; where
// no digit follows, the new number goes right after the blanks (before a
// lone sign, which stays).
#ifndef TWINSWEEP_QWK_COMPANION_SECTIONS_H_
#define TWINSWEEP_QWK_COMPANION_SECTIONS_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

// The longest offset section's content: '[', 8 digits, ']'.
inline constexpr size_t kMaxOffsetSectionLength = 10;

struct LineSpan {
  size_t length;         // with the line end
  size_t contentLength;  // without it
};

// The first line of data[0, size), size > 0.
LineSpan FirstLine(const uint8_t* data, size_t size);

enum class SectionLine { kNone, kOffset, kNamed };

// What a line is, from its content; for an offset section *offset is its
// value.
SectionLine ClassifySectionLine(const uint8_t* content, size_t size,
                                uint32_t* offset);

// Writes the offset section of offset, in small letters without leading
// zeros ("[0]", "[1f80]"), to out; returns its length.
size_t FormatOffsetSection(uint32_t offset,
                           uint8_t out[kMaxOffsetSectionLength]);

// Replaces the number of a Conference line as its content goes by, a byte
// at a time, so that a line need not be held whole: each byte fed gives the
// bytes that take its place. Once Copying() says so, every further byte of
// the line stands for itself and need not be fed.
struct ConferenceEdit {
  enum class State : uint8_t {
    kKey,              // matching "Conference"
    kBeforeSeparator,  // blanks before ':' or '='
    kAfterSeparator,   // blanks after it
    kSign,             // a sign held back: the number's, or a lone one
    kDigits,           // the old number's digits, dropped
    kCopying,          // the rest of the line as it is
  };
  State state = State::kKey;
  uint8_t keyMatched = 0;
  uint8_t sign = 0;
  // A separator was met: this is a Conference line.
  bool matched = false;
  uint8_t numberLength = 0;
  uint8_t number[5] = {};  // decimal, without leading zeros

  bool Copying() const { return state == State::kCopying; }
};

// The most bytes one step gives: the number, a held sign and the byte.
inline constexpr size_t kMaxConferenceStepBytes = 7;

// A fresh edit of a line that is to get conference as its number.
void StartConferenceEdit(ConferenceEdit* edit, uint16_t conference);
// One byte of the line's content; returns the count of bytes written to
// out, at most kMaxConferenceStepBytes.
size_t StepConferenceEdit(ConferenceEdit* edit, uint8_t byte, uint8_t* out);
// The end of the content: a number still due (nothing followed the
// separator's blanks but perhaps a sign) is written now. Returns the count.
size_t EndConferenceEdit(ConferenceEdit* edit, uint8_t* out);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_COMPANION_SECTIONS_H_
