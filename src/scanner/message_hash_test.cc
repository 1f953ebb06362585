#include "scanner/message_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "qwk/message_record.h"
#include "scanner/message_keys.h"

namespace twinsweep {
namespace {

constexpr char kEnd = '\xE3';
constexpr CpuFeatures kPaths[] = {{false, false}, {true, false}, {true, true}};
const std::string kTo = "JOHN DOE" + std::string(17, ' ');

// A message whose body's first body.size() bytes feed the body key, with
// next just after them, and the given To field (25 bytes) and first byte of
// From.
std::unique_ptr<MessageRecord> MessageOf(const std::string& body, char next,
                                         const std::string& to = kTo,
                                         char from = 'S') {
  EXPECT_EQ(to.size(), kToSize);
  auto message = std::make_unique<MessageRecord>();
  std::memset(message->header, ' ', kRecordSize);
  std::memcpy(message->header + kToOffset, to.data(), kToSize);
  message->header[kFromOffset] = static_cast<uint8_t>(from);
  std::memcpy(message->body, body.data(), body.size());
  message->body[body.size()] = static_cast<uint8_t>(next);
  message->bodyLength = static_cast<uint16_t>(body.size() + 1);
  return message;
}

// The message's hash; its keys must be those of the keys' own functions.
uint64_t HashOf(const std::string& body, char next, const std::string& to = kTo,
                char from = 'S') {
  const auto message = MessageOf(body, next, to, from);
  const uint16_t keyLength = static_cast<uint16_t>(body.size());
  const MessageKeys keys = MessageKeysOf(*message, keyLength);
  EXPECT_EQ(keys.bodyCrc, BodyKeyOf(*message, keyLength)) << body.size();
  EXPECT_EQ(keys.toCrc, ToKey(*message));
  return keys.hash;
}

// The layout the hash file's hashes depend on, byte for byte: the fed
// lengths as 4 bytes little-endian, each before its bytes.
TEST(MessageHashTest, HashesTheFedBytesWithTheirLengths) {
  // The library's own answer for no bytes at all.
  ASSERT_EQ(XXH3_64bits("", 0), 0x2D06800538D394C2ull);
  const std::string fed =
      std::string("\x0B\x00\x00\x00", 4) + "Hello\xE3World" +
      std::string("\x18\x00\x00\x00", 4) + "JOHN DOE" + std::string(16, ' ');
  EXPECT_EQ(HashOf("Hello \xE3World", 'x', kTo, kEnd),
            XXH3_64bits(fed.data(), fed.size()));
}

// Two different short texts with equal body keys, found by search.
void FindCollision(std::string* a, std::string* b) {
  std::vector<int> seen(65536, -1);
  for (int i = 0;; ++i) {
    const std::string text = "Message number " + std::to_string(i);
    const uint16_t key = KeyCrcBytewise(
        reinterpret_cast<const uint8_t*>(text.c_str()), text.size());
    if (seen[key] >= 0) {
      *a = "Message number " + std::to_string(seen[key]);
      *b = text;
      return;
    }
    seen[key] = i;
  }
}

// Two messages get the same hash exactly when their keys are computed over
// the same bytes.
TEST(MessageHashTest, EqualWhenTheFedBytesAreEqual) {
  std::string collideA;
  std::string collideB;
  FindCollision(&collideA, &collideB);
  ASSERT_NE(collideA, collideB);
  const std::string e(1, kEnd);
  struct Case {
    const char* name;
    std::string a;
    char nextA;
    std::string b;
    char nextB;
    bool same;
  } cases[] = {
      {"equal", "Hello" + e + "World", 'x', "Hello" + e + "World", 'y', true},
      {"both empty", "", 'x', "", kEnd, true},
      {"blank before a line end", "Hello " + e + "World", 'x',
       "Hello" + e + "World", 'x', true},
      {"blanks before several line ends", "a " + e + "b " + e + "c", 'x',
       "a" + e + "b" + e + "c", 'x', true},
      {"two blanks against one", "Hello  " + e, 'x', "Hello " + e, 'x', false},
      {"two blanks against one kept", "Hello  " + e, 'x', "Hello ", 'x', false},
      {"two blanks against none", "Hello  " + e, 'x', "Hello" + e, 'x', false},
      {"blank not before a line end", "Hello World", 'x', "HelloWorld", 'x',
       false},
      {"last blank left out by the byte after", "Hello ", kEnd, "Hello", 'x',
       true},
      {"last blank kept", "Hello ", 'x', "Hello", 'x', false},
      {"same range, only one last blank left out", "Hello ", kEnd, "Hello ",
       'x', false},
      {"same range, both last blanks left out", "Hello ", kEnd, "Hello ", kEnd,
       true},
      {"lone blank against empty", " ", kEnd, "", 'x', true},
      {"colliding keys", collideA, '\0', collideB, '\0', false},
      {"prefix", "Hello", 'x', "Hello World", 'x', false},
      {"longer by a line end", "Hello", 'x', "Hello" + e, 'x', false},
      {"differ in the last byte", "Hello!", 'x', "Hello?", 'x', false},
      {"differ in the first byte", "hello", 'x', "Hello", 'x', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashOf(c.a, c.nextA) == HashOf(c.b, c.nextB), c.same) << c.name;
  }

  // The To field: its fed bytes count, the first byte of From deciding for
  // a blank in its 25th; the boundary between the two ranges counts too.
  // (HashesTheFedBytesWithTheirLengths shows the 25th blank left out.)
  EXPECT_NE(HashOf("Hi", 'x', kTo, kEnd), HashOf("Hi", 'x', kTo, 'S'))
      << "25th blank left out or fed";
  EXPECT_NE(HashOf("Hi", 'x', "JANE DOE" + std::string(17, ' ')),
            HashOf("Hi", 'x'))
      << "another addressee";
  EXPECT_NE(HashOf("AB", 'x', std::string(24, 'C') + " ", kEnd),
            HashOf("A", 'x', "B" + std::string(24, 'C')))
      << "a byte moved from the body to the To field";
  EXPECT_NE(HashOf("", 'x'), 0u);
}

// Random texts of many lengths and copies of them with blanks added where
// the blank rule leaves them out hash alike; one changed byte that is fed
// makes them differ.
TEST(MessageHashTest, RandomTextsWithLeftOutBlanks) {
  std::mt19937 random(99);
  std::bernoulli_distribution coin(0.5);
  const char alphabet[] = {'a', 'b', ' ', ' ', '\xE3', '\t', '-', '!'};
  std::uniform_int_distribution<size_t> letter(0, sizeof alphabet - 1);
  for (int round = 0; round < 2000; ++round) {
    const size_t length =
        round == 0 ? 20000 : 1 + static_cast<size_t>(round) % 300;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[letter(random)];
    const char next = coin(random) ? kEnd : 'x';
    std::string padded;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == kEnd && (i == 0 || text[i - 1] != ' ') && coin(random)) {
        padded += ' ';
      }
      padded += text[i];
    }
    if (next == kEnd && text.back() != ' ') padded += ' ';
    const uint64_t hash = HashOf(text, next);
    // By each path the key can take: tables, folding, folding with the wide
    // search.
    for (const CpuFeatures& path : kPaths) {
      LimitCpuFeaturesForTesting(path);
      const uint64_t padHash = HashOf(padded, next);
      RestoreCpuFeaturesForTesting();
      ASSERT_EQ(padHash, hash) << round;
    }

    // A byte that is fed as it is, and stays so when changed.
    size_t at = static_cast<size_t>(round) % padded.size();
    while (at < padded.size() &&
           (padded[at] == ' ' || padded[at] == '!' || padded[at] == kEnd)) {
      ++at;
    }
    if (at == padded.size()) continue;
    padded[at] = static_cast<char>(padded[at] ^ 0x01);
    ASSERT_NE(HashOf(padded, next), hash) << round;
  }
}

}  // namespace
}  // namespace twinsweep
