/*
 * Runs IsDoorMessage over a table of To texts and door names: prefixes, mixed case, near misses
 * and an embedded NUL.
 */
#include "scanner/door_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qwk/message_record.h"

namespace twinsweep {
namespace {

TEST(SpecialMessagesTest, DoorNames) {
  // The To text is a std::string so that the NUL case keeps all five of its bytes.
  struct Case {
    std::string to;
    const char* doorName;
    bool expected;
  } cases[] = {
      {"qmail", "", true},
      {"QMail", "", true},
      {"QMAIL CONFIG", "", true},
      {"QMAILER", "", true},
      {"Q MAIL", "", false},
      {" QMAIL", "", false},
      {"MARKMAILER", "", true},
      {"PCRELAY NODE", "", true},
      {"tomcat", "", true},
      {"Qwiker", "", true},
      {"rosemail", "", true},
      {"SYSOP", "", false},
      {"mydoor user", "MYDOOR", true},
      {"MYDOOR", "mydoor", true},
      {"MYDOOR", "", false},
      {std::string("QM\0IL", 5), "", false},
      {"\xE1MAIL", "", false},
  };
  for (const Case& c : cases) {
    uint8_t header[kRecordSize];
    // Blanks follow a short text, so no comparison reads an unset byte.
    std::memset(header, ' ', sizeof header);
    // Copied by size, which carries bytes after a NUL across too.
    std::memcpy(header + kToOffset, c.to.data(), c.to.size());
    EXPECT_EQ(IsDoorMessage(header, c.doorName), c.expected)
        << "'" << c.to << "' door '" << c.doorName << "'";
  }
}

}  // namespace
}  // namespace twinsweep
