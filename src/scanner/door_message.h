// Messages addressed to a mail door are passed on as they were read, never
// keyed or judged: the door built them for the caller's own use.
#ifndef TWINSWEEP_SCANNER_DOOR_MESSAGE_H_
#define TWINSWEEP_SCANNER_DOOR_MESSAGE_H_

#include <cstdint>
#include <string_view>

namespace twinsweep {

// True when the To field begins with one of the built-in door names or with
// doorName (when not empty), ignoring the case of the letters A to Z; a NUL
// byte within the compared length makes a name fail.
bool IsDoorMessage(const uint8_t* header, std::string_view doorName);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_DOOR_MESSAGE_H_
