// Reading a message's frame from its header record: the block count and the
// conference number.
#ifndef TWINSWEEP_SCANNER_FRAMING_H_
#define TWINSWEEP_SCANNER_FRAMING_H_

#include <cstdint>

#include "scanner/control_file.h"

namespace twinsweep {

// The block count field (offset 116, 6 bytes) as a decimal integer: leading
// blanks skipped, an optional sign, digits up to the first other byte or the
// end of the field. 0 when no number can be read.
int32_t ReadBlockCount(const uint8_t* header);

// Conference normalisation, in place. A conference word of two blanks takes
// the number read from the message-number field (at most four characters
// after leading blanks, within the field; the word stays 0x2020 when none can
// be read). A word of 1024 or more (as signed 16 bits) becomes its low byte,
// unless the control file lists it as a conference of the packet. control
// may be null.
void NormaliseConference(uint8_t* header, const ControlFile* control);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_FRAMING_H_
