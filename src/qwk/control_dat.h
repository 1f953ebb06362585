// CONTROL.DAT, the packet's control file: a text file of lines ended by
// CR LF or LF. Two things are taken from it:
// - line 7: the name of the user the packet was made for;
// - the conference list: line 11 holds the number of conferences less one,
//   and the conference numbers stand on lines 12, 14, 16, ... (read like
//   option numbers: leading white space, optional sign, decimal digits,
//   modulo 65536), up to that count or the end of the file; a line without
//   digits adds nothing.
// A NUL byte ends a line.
#ifndef TWINSWEEP_QWK_CONTROL_DAT_H_
#define TWINSWEEP_QWK_CONTROL_DAT_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

struct ControlFile {
  bool found = false;        // a control file was found and read
  bool hasUserName = false;  // line 7 present and not empty or all blanks
  char userName[26] = {};    // 25 characters, blank-padded, NUL-terminated
  // Conference numbers listed, as 16-bit words: bit (w & 7) of
  // conferences[w >> 3]; listsAny when at least one bit is set.
  uint8_t conferences[8192] = {};
  bool listsAny = false;

  bool ListsConference(uint16_t word) const {
    return (conferences[word >> 3] >> (word & 7)) & 1;
  }
};

// Parses the bytes of a control file into *out (found is set true).
void ParseControlFile(const uint8_t* data, size_t size, ControlFile* out);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_CONTROL_DAT_H_
