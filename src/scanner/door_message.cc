/*
 * Tells whether a header's To field starts with a mail door's name: a first-letter test rules out
 * what cannot match, then BeginsWith compares whole names.
 */
#include "scanner/door_message.h"

#include "platform/ascii.h"
#include "qwk/message_record.h"

namespace twinsweep {

namespace {

// Keep these upper case and non-empty: the first-letter test reads name[0] without folding it.
constexpr std::string_view kDoorNames[] = {"QMAIL",  "MARKMAIL", "TOMCAT",
                                           "QWIKER", "ROSEMAIL", "PCRELAY"};

bool BeginsWith(const uint8_t* to, std::string_view name) {
  if (name.size() > kToSize) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (to[i] == 0) return false;
    if (AsciiUpper(to[i]) != AsciiUpper(static_cast<uint8_t>(name[i])))
      return false;
  }
  return true;
}

}  // namespace

bool IsDoorMessage(const uint8_t* header, std::string_view doorName) {
  const uint8_t* to = header + kToOffset;
  // Most addressees differ from every name in their first letter.
  const uint8_t first = AsciiUpper(to[0]);
  bool mayBe = !doorName.empty() &&
               first == AsciiUpper(static_cast<uint8_t>(doorName[0]));
  for (std::string_view name : kDoorNames) {
    mayBe = mayBe || first == static_cast<uint8_t>(name[0]);
  }
  if (!mayBe) return false;
  for (std::string_view name : kDoorNames) {
    if (BeginsWith(to, name)) return true;
  }
  // An empty doorName must be kept out here, since BeginsWith returns true for an empty name.
  return !doorName.empty() && BeginsWith(to, doorName);
}

}  // namespace twinsweep
