#include "qwk/header_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "qwk/message_record.h"

namespace twinsweep {
namespace {

struct Header {
  uint8_t bytes[kRecordSize];
  Header() { std::memset(bytes, ' ', sizeof bytes); }
  Header& Field(size_t offset, const std::string& text) {
    std::memcpy(bytes + offset, text.data(), text.size());
    return *this;
  }
  Header& Conference(uint16_t word) {
    EncodeLe16(bytes + kConferenceOffset, word);
    return *this;
  }
  uint16_t ConferenceWord() const {
    return DecodeLe16(bytes + kConferenceOffset);
  }
};

TEST(FramingTest, BlockCount) {
  struct Case {
    const char* field;  // six bytes at offset 116
    int32_t expected;
  } cases[] = {
      {"2     ", 2},  {"   188", 188}, {"189   ", 189}, {"0     ", 0},
      {"      ", 0},  {"abc   ", 0},   {"-5    ", -5},  {"999999", 999999},
      {"12x4  ", 12}, {"+7    ", 7},   {"-     ", 0},
  };
  for (const Case& c : cases) {
    Header h;
    h.Field(kBlockCountOffset, c.field);
    // A digit right after the field is not part of the count.
    h.bytes[kBlockCountOffset + kBlockCountSize] = '9';
    EXPECT_EQ(ReadBlockCount(h.bytes), c.expected) << "'" << c.field << "'";
  }
}

TEST(FramingTest, ConferenceNormalisation) {
  ControlFile listed;
  listed.found = true;
  listed.conferences[4001 >> 3] |= 1 << (4001 & 7);
  listed.listsAny = true;
  // A control file read that lists no conference (its count line missing or
  // unreadable) cuts nothing, nor does one that was not found.
  ControlFile listsNone;
  listsNone.found = true;
  ControlFile notFound;
  notFound.conferences[4001 >> 3] |= 1 << (4001 & 7);
  notFound.listsAny = true;

  struct Case {
    const char* name;
    uint16_t word;       // 0x2020 for two blanks
    const char* number;  // message-number field, 7 bytes
    const ControlFile* control;
    uint16_t expected;
  } cases[] = {
      {"blanks take the message number", 0x2020, "  12   ", nullptr, 12},
      {"blank number field stays blank", 0x2020, "       ", nullptr, 0x2020},
      {"at most four characters", 0x2020, "123456 ", nullptr, 1234},
      {"no control file: 1025 stays", 1025, "1      ", nullptr, 1025},
      {"no control file: 4001 stays", 4001, "1      ", nullptr, 4001},
      {"control file not found: 4002 stays", 4002, "1      ", &notFound, 4002},
      {"control file lists none: 4002 stays", 4002, "1      ", &listsNone,
       4002},
      {"listed conference stays", 4001, "1      ", &listed, 4001},
      {"unlisted one is cut", 4002, "1      ", &listed, 4002 & 0xFF},
      {"unlisted 1025 becomes its low byte", 1025, "1      ", &listed, 1},
      {"unlisted 1024 becomes 0", 1024, "1      ", &listed, 0},
      {"1023 stays", 1023, "1      ", &listed, 1023},
      {"negative stays", 0x8001, "1      ", &listed, 0x8001},
  };
  for (const Case& c : cases) {
    Header h;
    h.Field(kMessageNumberOffset, c.number).Conference(c.word);
    // The date after the message-number field must not be read as a number.
    h.Field(8, "12-23-26");
    NormaliseConference(h.bytes, c.control);
    EXPECT_EQ(h.ConferenceWord(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace twinsweep
