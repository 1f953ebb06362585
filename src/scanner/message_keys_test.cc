/*
 * Checks the body key and the To key against slower reference code, on fixed cases and on seeded
 * random texts. Body tests build a MessageRecord, let PrepareBody change it in place and find the
 * key length, and pass that length to BodyKeyOf; To tests run NormaliseTo before ToKey in the same
 * way. The raw CRC tests call KeyCrc on plain byte ranges instead, once for each set of CPU
 * features, and expect the same key from each. Ranges are handed over with one readable byte after
 * them, because that byte decides whether a last blank is fed.
 */
#include "scanner/message_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/packet_builder.h"
#include "platform/cpu_features.h"
#include "qwk/message_record.h"
#include "scanner/key_crc_fold.h"

namespace twinsweep {
namespace {

// Held as a char so that it joins with std::string texts. Where char is signed its value is
// negative, so code that compares bytes uses 0xE3 on uint8_t instead.
constexpr char kEnd = '\xE3';

// Plain bit-at-a-time CRC-16/XMODEM of every byte of `fed`.
uint16_t Xmodem(const std::string& fed) {
  uint16_t crc = 0;
  for (char c : fed) {
    // The byte enters at the top of the register, so its highest bit is the first to be shifted
    // out.
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      // The shift is done in int, and the cast then drops the bit carried out of the 16. For the
      // single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the
      // eighth gives 0x10000 ^ 0x1021, cut to 0x1021.
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021
                                                      : crc << 1);
    }
  }
  return crc;
}

// An independent reference for the key: drop the blanks that stand before
// a 0xE3 (bytes[count] deciding for the last one), then run the plain CRC.
uint16_t ReferenceKey(const uint8_t* bytes, size_t count) {
  std::string fed;
  for (size_t i = 0; i < count; ++i) {
    // The second test runs only for a blank, so bytes[count] is read only when the range ends in
    // one. Of two blanks before a 0xE3 the first is followed by a blank and stays; only the second
    // is dropped.
    if (bytes[i] == 0x20 && bytes[i + 1] == 0xE3) continue;
    fed += static_cast<char>(bytes[i]);
  }
  return Xmodem(fed);
}

const uint8_t* Bytes(const std::string& s) {
  // The pointer is good only while the string lives and is not changed, so callers keep the string
  // in a variable.
  return reinterpret_cast<const uint8_t*>(s.data());
}

// The paths KeyCrc can take: table lookups, folding with the 16-byte search
// for left-out blanks, folding with the 32-byte one, that with long streams
// folded in 32-byte registers, and that with the 64-byte search and
// compress. Those this CPU cannot take fall back to the next narrower.
constexpr CpuFeatures kPaths[] = {{false, false, false, false},
                                  {true, false, false, false},
                                  {true, true, false, false},
                                  {true, true, true, false},
                                  {true, true, true, true}};
// Indexed together with kPaths, so both lists must keep the same order and length.
constexpr const char* kPathNames[] = {"table", "fold", "fold, wide search",
                                      "wide fold, wide search",
                                      "wide fold, compress"};

// Limits the CPU features for one scope. A failing ASSERT_EQ returns from the test at once; the
// destructor still runs then, so the limit does not leak into later tests.
struct ScopedCpu {
  explicit ScopedCpu(const CpuFeatures& allowed) {
    LimitCpuFeaturesForTesting(allowed);
  }
  ~ScopedCpu() { RestoreCpuFeaturesForTesting(); }
};

// Key of the whole of `text`, the byte after it being `next`.
uint16_t KeyOf(const std::string& text, char next, bool bytewise) {
  // The appended byte lies at index text.size(), just where the key functions look for the byte
  // after the range. The count passed leaves it out, so it decides for a last blank but is never
  // fed itself.
  std::string buffer = text + next;
  return bytewise ? KeyCrcBytewise(Bytes(buffer), text.size())
                  : KeyCrc(Bytes(buffer), text.size());
}

// Fixed values for the blank rule, at the start, inside and at the end of a range. These texts are
// all shorter than the 64 bytes from which KeyCrc folds, so the fast key here comes from the
// tables whatever the CPU has.
TEST(MessageKeysTest, KeyCrcWorkedValues) {
  const std::string e(1, kEnd);
  struct Case {
    const char* name;
    std::string text;
    char next;  // the byte after the range
    uint16_t expected;
  } cases[] = {
      {"empty", "", '\0', 0x0000},
      {"empty before 0xE3", "", kEnd, 0x0000},
      {"abc", "abc", '\0', 0x9DD6},
      {"check string", "123456789", '\0', 0x31C3},
      {"blank before line end", "a " + e + "b", '\0', 0xA55E},
      {"no blank", "a" + e + "b", '\0', 0xA55E},
      {"two blanks: one is fed", "a  " + e + "b", '\0', 0xA0A5},
      {"two blanks as one before other byte", "a " + e + "b", '\0', 0xA55E},
      {"last blank, 0xE3 after the range", "abc ", kEnd, 0x9DD6},
      {"last blank, other byte after", "abc ", 'x', Xmodem("abc ")},
      {"last blank, 0xE3 inside then after", "a " + e + "b ", kEnd, 0xA55E},
      {"lone blank before 0xE3", " ", kEnd, 0x0000},
      {"blank before 0xE3 at start", " " + e, '\0', Xmodem(e)},
      {"blank after 0xE3 kept", e + " ", 'x', Xmodem(e + " ")},
      {"blank before blank kept", "  ", kEnd, Xmodem(" ")},
      {"0xE3 bytes fed", e + e + e, '\0', Xmodem(e + e + e)},
  };
  // Both forms are held to the stated value, so a mistake common to the two would show as well.
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(c.text, c.next, false), c.expected) << c.name;
    EXPECT_EQ(KeyOf(c.text, c.next, true), c.expected) << c.name << " bytewise";
  }
}

// Random text dense in blanks and line ends, with some of every byte value.
std::vector<uint8_t> DenseText(std::mt19937* random, size_t size) {
  // Ten entries, three of them blanks and two 0xE3, so a blank directly before a 0xE3 turns up at
  // about one place in twenty.
  static const uint8_t kAlphabet[] = {' ', ' ', ' ',  0xE3, 0xE3,
                                      'a', '-', '\t', 0,    'Z'};
  const int alphabetSize = static_cast<int>(sizeof kAlphabet);
  // Both ends are included: the draws run from 0 to 10, and 10, one past the last index, stands
  // for a byte of any value.
  std::uniform_int_distribution<int> pick(0, alphabetSize);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::vector<uint8_t> text(size);
  for (uint8_t& b : text) {
    int i = pick(*random);
    b = i == alphabetSize ? static_cast<uint8_t>(anyByte(*random))
                          : kAlphabet[i];
  }
  return text;
}

TEST(MessageKeysTest, FastKeyMatchesDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    // Odd rounds: runs between line ends long enough for every block size.
    std::vector<uint8_t> text = DenseText(&random, 320);
    if (round % 2 == 1) {
      for (uint8_t& b : text) {
        // Fifteen in sixteen of the 0xE3 bytes become 'e', which leaves about three or four of
        // them in the 320 bytes.
        if (b == 0xE3 && random() % 16 != 0) b = 'e';
      }
    }
    for (size_t align = 0; align < 8; ++align) {
      // The strict bound keeps p[length] inside the vector, as the byte after the range is read
      // too. At align 7 the longest range is therefore 312 bytes.
      for (size_t length = 0; align + length < text.size(); ++length) {
        const uint8_t* p = text.data() + align;
        uint16_t expected = KeyCrcBytewise(p, length);
        for (size_t path = 0; path < std::size(kPaths); ++path) {
          ScopedCpu cpu(kPaths[path]);
          ASSERT_EQ(KeyCrc(p, length), expected)
              << kPathNames[path] << ", round " << round << " align " << align
              << " length " << length;
        }
        // KeyCrcBytewise and the table path look up the same first table, so a wrong entry there
        // could pass the comparison above. ReferenceKey uses no table.
        ASSERT_EQ(ReferenceKey(p, length), expected)
            << "round " << round << " align " << align << " length " << length;
      }
    }
  }
}

// Both folding paths against the definition, on ranges with runs of every
// length between left-out blanks (the fold's 16-byte blocks, its four-block
// strides and its tails).
TEST(MessageKeysTest, FoldedStreamMatchesDefinition) {
  // The fold is called directly here, so that ranges below 64 bytes are folded as well, which
  // KeyCrc would send to the tables. KeyCrc's own check for the instruction is passed by too,
  // hence the skip.
  if (!Cpu().clmul) GTEST_SKIP() << "no carry-less multiply on this CPU";
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> anyByte(0, 255);
  for (int round = 0; round < 300; ++round) {
    // From 1 to 700 bytes, of which the last is only the byte after the range; the range itself
    // may be empty.
    std::vector<uint8_t> text(1 + random() % 700);
    for (uint8_t& b : text) b = static_cast<uint8_t>(anyByte(random));
    // Left-out blanks every few to few hundred bytes.
    const size_t gap = 1 + random() % (round % 3 == 0 ? 8 : 300);
    // The last pair may put its 0xE3 on the byte after the range, which leaves out the range's
    // last blank. With a step of 1 a new blank overwrites the 0xE3 before it, giving two blanks
    // and a 0xE3, of which one blank is fed.
    for (size_t at = random() % gap; at + 1 < text.size();
         at += 1 + random() % gap) {
      text[at] = 0x20;
      text[at + 1] = 0xE3;
    }
    const size_t count = text.size() - 1;
    const uint16_t expected = KeyCrcBytewise(text.data(), count);
    // Starts at 1 because the first entry of kPaths has no folding.
    for (size_t path = 1; path < std::size(kPaths); ++path) {
      ScopedCpu cpu(kPaths[path]);
      uint8_t out[16];
      FoldKeyStream(text.data(), count, out);
      // The fold does not give the key itself but sixteen bytes that have the same CRC as the
      // whole fed stream. KeyCrcCopyingFed finishes with Feed16; here the plain CRC does it, so
      // the tables play no part in the result.
      ASSERT_EQ(Xmodem(std::string(out, out + 16)), expected)
          << kPathNames[path] << ", round " << round;
    }
  }
}

TEST(MessageKeysTest, FastKeyMatchesDefinitionOnLongRanges) {
  std::mt19937 random(777);
  struct Case {
    const char* name;
    int lineEndPercent;  // share of 0xE3 among the bytes
    int blankPercent;
  } cases[] = {
      {"dense", 20, 30},          {"text-like", 2, 15},
      {"no line ends", 0, 20},    {"only blanks", 0, 100},
      {"only line ends", 100, 0}, {"blanks and line ends", 50, 50},
  };
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> anyByte(0, 255);
  for (const Case& c : cases) {
    // One byte more than the longest range, for the byte after it. At length 24000 only align 0
    // fits; the shorter lengths run at all eight.
    std::vector<uint8_t> text(24001);
    for (uint8_t& b : text) {
      int r = percent(random);
      // One draw decides by adjoining shares: for 2 and 15 percent, 0 and 1 give a 0xE3, 2 to 16 a
      // blank, and the rest a random byte. That byte can itself be a blank or a 0xE3, so even a
      // share of 0 does not rule them out.
      b = r < c.lineEndPercent ? 0xE3
          : r < c.lineEndPercent + c.blankPercent
              ? ' '
              : static_cast<uint8_t>(anyByte(random));
    }
    // The table path works through 2048-byte chunks when no copy is asked for. The three longer
    // lengths cross chunk borders, where the next chunk's first byte decides for a blank at the
    // end of the one before.
    for (size_t length : {23936u, 24000u, 12345u, 1001u}) {
      for (size_t align = 0; align < 8 && align + length < text.size();
           ++align) {
        const uint8_t* p = text.data() + align;
        uint16_t expected = KeyCrcBytewise(p, length);
        for (size_t path = 0; path < std::size(kPaths); ++path) {
          ScopedCpu cpu(kPaths[path]);
          EXPECT_EQ(KeyCrc(p, length), expected)
              << kPathNames[path] << ", " << c.name << " length " << length
              << " align " << align;
        }
      }
    }
    EXPECT_EQ(ReferenceKey(text.data(), 23936),
              KeyCrcBytewise(text.data(), 23936))
        << c.name;
  }
}

// A message whose body holds `text` padded with blanks to whole records
// (at least `records` of them).
std::unique_ptr<MessageRecord> MessageWithBody(const std::string& text,
                                               size_t records = 1) {
  auto message = std::make_unique<MessageRecord>();
  std::memset(message->header, ' ', kRecordSize);
  // The whole buffer is filled with a byte that is neither 0 nor trimmed, so the 0 that
  // PrepareBody writes after the body is seen to come from it.
  std::memset(message->body, 'x', kBodyBufferSize);
  // Rounds up to whole 128-byte records: 0 bytes need none, 128 need one, 129 need two. The result
  // only ever raises the number asked for.
  size_t needed = (text.size() + kRecordSize - 1) / kRecordSize;
  if (needed > records) records = needed;
  size_t length = records * kRecordSize;
  std::memset(message->body, ' ', length);
  std::memcpy(message->body, text.data(), text.size());
  message->bodyLength = static_cast<uint16_t>(length);
  return message;
}

// A line of `size` bytes ending in 0xE3, its text never blank at the end.
std::string Line(size_t size, char fill = 'w') {
  // REQUIRES: size of at least 1, since size - 1 would wrap around at 0.
  return std::string(size - 1, fill) + kEnd;
}

TEST(MessageKeysTest, PrepareBodyFindsKeyLength) {
  const std::string tear = std::string(1, kEnd) + "--- Editor 1.0";
  const std::string relay = std::string(1, kEnd) + "PCRelay:HUB 1.0";
  // The window is the last 384 bytes, so in four records (512 bytes) it begins at 128: a tear line
  // at 128 cuts the key there, one at 127 counts as text. A relay mark takes off the last record
  // wherever in the window it stands: at 300 in five records it leaves 640 - 128 = 512, and in a
  // single record nothing.
  struct Case {
    const char* name;
    std::string text;
    size_t records;
    size_t expected;
  } cases[] = {
      {"plain text, trimmed", "Hello" + std::string(" \t") + kEnd + "  ", 1, 5},
      {"only blanks, tabs and line ends", std::string(" \t\xE3 \xE3\t"), 1, 0},
      {"empty text", "", 3, 0},
      {"tear line in the window", "Text" + tear, 1, 4},
      {"tear line cut, trim before it", "Text \t" + tear, 1, 4},
      {"tear line at body start", tear, 1, 0},
      {"hyphens without 0xE3", "--- not a tear line", 1, 19},
      {"tear line at the window's first byte", std::string(128, 'a') + tear, 4,
       128},
      {"tear line one byte before the window", std::string(127, 'a') + tear, 4,
       127 + tear.size()},
      {"tear line far before the window", "Text" + tear + std::string(600, 'b'),
       6, 4 + tear.size() + 600},
      {"tear line ending at the body's end",
       std::string(124, 'a') + kEnd + "---", 1, 124},
      {"tear line cut by the body's end", std::string(125, 'a') + kEnd + "--",
       1, 128},
      {"relay mark in a one-record body", "Text" + relay, 1, 0},
      {"relay mark in record five", std::string(512, 'a') + relay, 5, 512},
      {"relay mark in record three of five",
       std::string(300, 'a') + relay + std::string(300, 'c'), 5, 512},
      {"relay mark cut at record four's trim",
       std::string(500, 'a') + std::string(12, ' ') + relay, 5, 500},
      {"relay mark before the window",
       std::string(10, 'a') + relay + std::string(500, 'c'), 5,
       10 + relay.size() + 500},
      {"relay mark case as written", std::string(512, 'a') + kEnd + "PCRELAY:x",
       5, 512 + 10},
      {"tear line then relay mark", "Text" + tear + relay, 1, 4},
      {"relay mark then tear line", std::string(300, 'a') + relay + "zz" + tear,
       3, 300 + relay.size() + 2},
      {"relay mark at the body's end",
       std::string(119, 'a') + relay.substr(0, 9), 1, 0},
      {"relay mark cut by the body's end",
       std::string(120, 'a') + relay.substr(0, 8), 1, 128},
  };
  for (const Case& c : cases) {
    auto message = MessageWithBody(c.text, c.records);
    // A text longer than its stated records would get more of them and so move the window, and the
    // case would then test another place than its name says.
    ASSERT_EQ(message->bodyLength, c.records * kRecordSize) << c.name;
    uint16_t keyLength = PrepareBody(message.get());
    EXPECT_EQ(keyLength, c.expected) << c.name;
    EXPECT_EQ(message->body[message->bodyLength], 0) << c.name;
  }
}

// Marks at every place of the last records and just before them, over
// text with blank-ended lines and a tail of blanks, tabs and line ends of
// every length: the body key as the bytewise definition has it.
TEST(MessageKeysTest, BodyKeyMatchesDefinitionWithMarksAtEveryPlace) {
  // Two whole marks, the same two one byte short, and two false starts with a tear line after
  // them. A false start passes the first look for 0xE3 before '-' or 'P', so the search must go on
  // from it to the real mark.
  const std::string marks[] = {"\xE3---",     "\xE3PCRelay:", "\xE3--",
                               "\xE3PCRelay", "\xE3-\xE3---", "\xE3P\xE3---"};
  std::mt19937 random(31337);
  // One record lies wholly inside the window; with four, the places below 128 lie before it.
  for (size_t records : {size_t{1}, size_t{4}}) {
    const size_t length = records * kRecordSize;
    for (const std::string& mark : marks) {
      for (size_t at = 0; at < length; ++at) {
        std::string body;
        while (body.size() < length) {
          body += "some text of a line";
          if (random() % 3 == 0) body += ' ';
          body += kEnd;
        }
        body.resize(length);
        // Near the end the mark is cut to what fits, so the body keeps its length: at the last
        // place only its 0xE3 is written.
        body.replace(at, std::min(mark.size(), length - at),
                     mark.substr(0, length - at));
        // A tail to trim of up to 40 bytes, after the mark or over it.
        const size_t tail = random() % 41;
        for (size_t i = length - std::min(tail, length); i < length; ++i) {
          body[i] = " \t\xE3"[random() % 3];
        }
        auto message = MessageWithBody(body, records);
        // PrepareBody runs as an argument, so it has finished before BodyKeyOf reads the body
        // through its reference. The reference key is given the text as built, not the prepared
        // one.
        ASSERT_EQ(BodyKeyOf(*message, PrepareBody(message.get())),
                  testkit::ReferenceBodyKey(body))
            << "records " << records << " mark " << mark.size() << " at " << at
            << " tail " << tail;
      }
    }
  }
}

TEST(MessageKeysTest, BodyKeys) {
  // 81 bytes, so a short tear line added to it still fits in one record and lies in the window.
  // With 400 more bytes the body takes four records, the window begins at 128, and the same tear
  // line lies before it.
  const std::string text = Line(60) + "Second line " + kEnd + "Third  " + kEnd;
  auto key = [](const std::string& body, size_t records = 1) {
    auto message = MessageWithBody(body, records);
    return BodyKeyOf(*message, PrepareBody(message.get()));
  };
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"differ after a tear line", text + "\xE3--- A\xE3 * Origin: one",
       text + "\xE3--- B\xE3 * Origin: two", true},
      {"differ after a tear line before the window",
       text + "\xE3--- A" + std::string(400, 'z'),
       text + "\xE3--- B" + std::string(400, 'z'), false},
      {"one blank before a line end", "Hello " + std::string(1, kEnd) + "x",
       "Hello" + std::string(1, kEnd) + "x", true},
      {"two blanks against one", "Hello  " + std::string(1, kEnd) + "x",
       "Hello " + std::string(1, kEnd) + "x", false},
      {"trailing blanks trimmed", "Hello  " + std::string(1, kEnd),
       "Hello " + std::string(1, kEnd), true},
      {"two blanks against none", "Hello  " + std::string(1, kEnd) + "x",
       "Hello" + std::string(1, kEnd) + "x", false},
      {"NUL keys as blank", std::string("a\0b", 3), "a b", true},
      {"trailing line ends and tabs", text, text + "\t\xE3\xE3 ", true},
      {"different text", text, text + "more", false},
  };
  // Only equality is compared, not values. Two texts can share a 16-bit key by chance, but these
  // are fixed, so a case gives the same answer in each run.
  for (const Case& c : cases) {
    EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.name;
  }
  // Padding to more records keys the same text the same.
  EXPECT_EQ(key(text, 1), key(text, 5));
  // Nothing is left after the trim, and the key of an empty range is the register's starting
  // value, 0.
  EXPECT_EQ(key(" \t\xE3\xE3  "), 0);
  EXPECT_EQ(key(std::string(1, kEnd) + "--- tear line at the start"), 0);
  EXPECT_EQ(key("abc"), 0x9DD6);
}

TEST(MessageKeysTest, PrepareBodyChangesBodyInPlace) {
  // The length is given because the text holds NUL bytes; without it the string would end at the
  // first one.
  std::string text("a\0b\0\0c", 6);
  auto message = MessageWithBody(text, 2);
  message->body[200] = 0;
  message->body[255] = 0;
  message->body[256] = 'q';  // the byte after the body
  message->body[257] = 0;    // beyond it: left alone
  uint16_t keyLength = PrepareBody(message.get());
  // The NUL bytes at 200 and 255 must become blanks before the trim, which takes off blanks but
  // not zeros. Trimmed first, the key length would stay at 256.
  EXPECT_EQ(keyLength, 6);
  EXPECT_EQ(std::memcmp(message->body, "a b  c", 6), 0);
  EXPECT_EQ(message->body[200], ' ');
  EXPECT_EQ(message->body[255], ' ');
  EXPECT_EQ(message->body[256], 0);
  EXPECT_EQ(message->body[257], 0);
  EXPECT_EQ(BodyKeyOf(*message, keyLength), KeyOf("a b  c", ' ', true));
}

TEST(MessageKeysTest, PrepareBodyTurnsEveryNulIntoBlank) {
  std::mt19937 random(4242);
  auto message = std::make_unique<MessageRecord>();
  // 7 is less than the eight bytes PrepareBody handles at once, so its last, bytewise loop does
  // all the work; at 0 only the closing 0 is written; 23936 is the largest body.
  for (uint16_t length : {uint16_t{128}, uint16_t{131}, uint16_t{7},
                          uint16_t{0}, uint16_t{23936}}) {
    for (size_t i = 0; i < kBodyBufferSize; ++i) {
      message->body[i] = random() % 3 == 0 ? 0 : static_cast<uint8_t>(random());
    }
    // Taken before the call, as PrepareBody works in place.
    std::vector<uint8_t> expected(message->body,
                                  message->body + kBodyBufferSize);
    for (size_t i = 0; i < length; ++i) {
      if (expected[i] == 0) expected[i] = ' ';
    }
    expected[length] = 0;
    message->bodyLength = length;
    PrepareBody(message.get());
    // Compares the whole buffer and not just the body, so a write beyond the closing 0 would show.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), message->body))
        << "length " << length;
  }
}

TEST(MessageKeysTest, PrepareBodyOnLargestBody) {
  // The tear line's four bytes fill the body to its last byte, the latest place where it still
  // counts. The closing 0 then goes to index 23936, just past the largest body.
  auto message =
      MessageWithBody(std::string(23936 - 4, 'a') + "\xE3---", kMaxBodyRecords);
  ASSERT_EQ(message->bodyLength, 23936);
  EXPECT_EQ(PrepareBody(message.get()), 23936 - 4);
  EXPECT_EQ(message->body[23936], 0);
}

std::unique_ptr<MessageRecord> MessageTo(const std::string& to, char from) {
  auto message = MessageWithBody("");
  // Copies only the bytes given; what a shorter name leaves of the field keeps the header's
  // blanks. More than 25 bytes would run into From.
  std::memcpy(message->header + kToOffset, to.data(), to.size());
  message->header[kFromOffset] = static_cast<uint8_t>(from);
  return message;
}

uint16_t NormalisedToKey(MessageRecord* message) {
  // Must come before ToKey, which keys the field as it stands and changes nothing.
  NormaliseTo(message);
  return ToKey(*message);
}

std::string ToField(const MessageRecord& message) {
  // The length is given because the field has no closing 0 and may hold NUL bytes inside.
  return std::string(reinterpret_cast<const char*>(message.header + kToOffset),
                     kToSize);
}

TEST(MessageKeysTest, ToKeyNormalisesAddressee) {
  const std::string upper = "JOHN Q. PUBLIC" + std::string(11, ' ');
  auto reference = MessageTo(upper, 'S');
  const uint16_t key = NormalisedToKey(reference.get());
  EXPECT_EQ(key, KeyOf(upper, 'S', true));
  EXPECT_EQ(ToField(*reference), upper);

  // Each case is compared with the key of the upper-case name above, and the field is read back as
  // well, since the normalised form is also what gets written out.
  struct Case {
    const char* name;
    std::string to;  // 25 bytes
    bool sameKey;
    std::string stored;  // the To field afterwards
  } cases[] = {
      {"lower case", "john q. public" + std::string(11, ' '), true, upper},
      {"mixed case", "John Q. Public" + std::string(11, ' '), true, upper},
      {"NUL padded", "john q. public" + std::string(11, '\0'), true, upper},
      {"NUL inside", std::string("JOHN\0Q. PUBLIC", 14) + std::string(11, ' '),
       true, upper},
      {"different name", "JANE Q. PUBLIC" + std::string(11, ' '), false,
       "JANE Q. PUBLIC" + std::string(11, ' ')},
      {"letters 0x80 and up kept", "J\x84RG" + std::string(21, ' '), false,
       "J\x84RG" + std::string(21, ' ')},
      {"all 25 bytes", std::string("abcdefghijklmnopqrstuvwxy"), false,
       std::string("ABCDEFGHIJKLMNOPQRSTUVWXY")},
      {"non-letters kept", std::string("a{z}`@[_~") + std::string(16, ' '),
       false, std::string("A{Z}`@[_~") + std::string(16, ' ')},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.to.size(), kToSize) << c.name;
    auto message = MessageTo(c.to, 'S');
    // Small letters on both sides of the field: a write past either end would turn them into
    // capitals. That From begins with 's' here and 'S' in the reference does not affect the key,
    // as neither is 0xE3.
    message->header[kToOffset - 1] = 'a';
    message->header[kFromOffset] = 's';
    EXPECT_EQ(NormalisedToKey(message.get()) == key, c.sameKey) << c.name;
    EXPECT_EQ(ToField(*message), c.stored) << c.name;
    EXPECT_EQ(message->header[kToOffset - 1], 'a') << c.name;
    EXPECT_EQ(message->header[kFromOffset], 's') << c.name;
  }

  // Letters from 0x80 up are not folded.
  auto a = MessageTo("J\x84RG" + std::string(21, ' '), 'S');
  auto b = MessageTo("J\x8ERG" + std::string(21, ' '), 'S');
  EXPECT_NE(NormalisedToKey(a.get()), NormalisedToKey(b.get()));

  // A blank in the 25th byte is left out when From begins with 0xE3.
  auto before = MessageTo(upper, kEnd);
  // With the 25th byte left out, the key is that of the first 24. The 24th is a blank too, but a
  // blank follows it, so it is fed.
  EXPECT_EQ(NormalisedToKey(before.get()),
            KeyOf(upper.substr(0, 24), 'S', true));
  // This normalises the same message a second time, which changes nothing: the field has no small
  // letters or NUL bytes left.
  EXPECT_NE(NormalisedToKey(before.get()), key);
}

}  // namespace
}  // namespace twinsweep
