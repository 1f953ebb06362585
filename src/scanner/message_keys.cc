#include "scanner/message_keys.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cpu_features.h"
#include "scanner/key_crc_fold.h"
#include "scanner/left_out_blanks.h"

namespace twinsweep {

namespace {

constexpr uint8_t kTab = 0x09;

// The tear line and the relay mark are looked for in the last three
// records of the body only.
constexpr size_t kSearchWindow = 3 * kRecordSize;

// Slicing tables: kSlices.t[k][x] is the CRC register, starting from 0,
// after the byte x followed by k zero bytes. t[0] is the plain
// byte-at-a-time table (t[0][1] = 0x1021, [2] = 0x2042, [255] = 0x1EF0).
// Entries are 32 bits wide with the upper half zero, so that the fast loop
// combines them without narrowing; the sixteen tables take 16 KiB.
constexpr int kSliceCount = 16;

struct SliceTables {
  uint32_t t[kSliceCount][256];
};

constexpr SliceTables MakeSliceTables() {
  SliceTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    tables.t[0][byte] = crc & 0xFFFF;
  }
  for (int k = 1; k < kSliceCount; ++k) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
      uint32_t crc = tables.t[k - 1][byte];
      tables.t[k][byte] = ((crc << 8) & 0xFFFF) ^ tables.t[0][crc >> 8];
    }
  }
  return tables;
}

constexpr SliceTables kSlices = MakeSliceTables();

static_assert(kSlices.t[0][0] == 0x0000 && kSlices.t[0][1] == 0x1021 &&
              kSlices.t[0][2] == 0x2042 && kSlices.t[0][255] == 0x1EF0);

// The register is held in a uint32_t that stays below 0x10000.
inline uint32_t FeedByte(uint32_t crc, uint8_t b) {
  return ((crc << 8) & 0xFFFF) ^ kSlices.t[0][(crc >> 8) ^ b];
}

// Feeds the block p[0..n) at once, n being 4, 8 or 16. The CRC is linear,
// so the 16-bit register folds into the block's first two bytes (high
// byte first) and every byte then adds its own table entry for the number
// of bytes that follow it. The terms that do not depend on the register
// are combined apart, keeping the chain from one block to the next short:
// that chain's latency bounds the loop, which is why wide blocks pay.
inline uint32_t Term(const uint8_t* p, int i, int n) {
  return kSlices.t[n - 1 - i][p[i]];
}

inline uint32_t WithRegister(uint32_t rest, uint32_t crc, const uint8_t* p,
                             int n) {
  return rest ^ kSlices.t[n - 1][p[0] ^ (crc >> 8)] ^
         kSlices.t[n - 2][p[1] ^ (crc & 0xFF)];
}

inline uint32_t Feed4(uint32_t crc, const uint8_t* p) {
  return WithRegister(Term(p, 2, 4) ^ Term(p, 3, 4), crc, p, 4);
}

inline uint32_t Feed8(uint32_t crc, const uint8_t* p) {
  uint32_t rest = (Term(p, 2, 8) ^ Term(p, 3, 8)) ^
                  (Term(p, 4, 8) ^ Term(p, 5, 8)) ^
                  (Term(p, 6, 8) ^ Term(p, 7, 8));
  return WithRegister(rest, crc, p, 8);
}

inline uint32_t Feed16(uint32_t crc, const uint8_t* p) {
  uint32_t rest =
      ((Term(p, 2, 16) ^ Term(p, 3, 16)) ^ (Term(p, 4, 16) ^ Term(p, 5, 16))) ^
      ((Term(p, 6, 16) ^ Term(p, 7, 16)) ^ (Term(p, 8, 16) ^ Term(p, 9, 16))) ^
      ((Term(p, 10, 16) ^ Term(p, 11, 16)) ^
       (Term(p, 12, 16) ^ Term(p, 13, 16))) ^
      (Term(p, 14, 16) ^ Term(p, 15, 16));
  return WithRegister(rest, crc, p, 16);
}

// Ranges from this length on are folded when the CPU can (below it,
// setting up the fold costs more than the table lookups it saves).
constexpr size_t kFoldFrom = 64;

// Feeds every byte of [p, p + n), without the blank rule.
inline uint32_t FeedRun(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 16; p += 16, n -= 16) crc = Feed16(crc, p);
  if (n >= 8) {
    crc = Feed8(crc, p);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    crc = Feed4(crc, p);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n) crc = FeedByte(crc, *p++);
  return crc;
}

bool IsTrimmed(uint8_t b) { return b == kBlank || b == kTab || b == kLineEnd; }

// The table path: the fed bytes copied (to fed, where there is one, else
// a chunk at a time), then fed through the tables as one stream.
uint16_t KeyCrcByTables(const uint8_t* bytes, size_t count, uint8_t* fed,
                        uint8_t** fedEnd) {
  if (fed != nullptr) {
    const size_t n = CopyFedBytes(bytes, count, fed);
    *fedEnd = fed + n;
    return static_cast<uint16_t>(FeedRun(0, fed, n));
  }
  constexpr size_t kChunk = 2048;
  alignas(64) uint8_t chunk[kChunk + kFedSlack];
  uint32_t crc = 0;
  for (size_t at = 0; at < count; at += kChunk) {
    const size_t length = count - at < kChunk ? count - at : kChunk;
    crc = FeedRun(crc, chunk, CopyFedBytes(bytes + at, length, chunk));
  }
  *fedEnd = fed;
  return static_cast<uint16_t>(crc);
}

}  // namespace

uint16_t KeyCrcBytewise(const uint8_t* bytes, size_t count) {
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == kBlank && bytes[i + 1] == kLineEnd) continue;
    crc = FeedByte(crc, bytes[i]);
  }
  return static_cast<uint16_t>(crc);
}

uint16_t KeyCrcCopyingFed(const uint8_t* bytes, size_t count, uint8_t* fed,
                          uint8_t** fedEnd) {
  if (count >= kFoldFrom && Cpu().clmul) {
    uint8_t folded[16];
    *fedEnd = FoldKeyStream(bytes, count, folded, fed);
    return static_cast<uint16_t>(Feed16(0, folded));
  }
  return KeyCrcByTables(bytes, count, fed, fedEnd);
}

uint16_t KeyCrc(const uint8_t* bytes, size_t count) {
  uint8_t* none = nullptr;
  return KeyCrcCopyingFed(bytes, count, nullptr, &none);
}

namespace {

// Both marks must begin inside the window and end inside the body; the
// first tear line wins over any relay mark.
constexpr uint8_t kTearLine[] = {kLineEnd, '-', '-', '-'};
constexpr uint8_t kRelayMark[] = {kLineEnd, 'P', 'C', 'R', 'e',
                                  'l',      'a', 'y', ':'};

// What the mark that begins at body + at does to the key: a tear line ends
// the search, a relay mark is noted.
enum class Mark { kNone, kTear, kRelay };

inline Mark MarkAt(const uint8_t* body, size_t length, size_t at) {
  const size_t left = length - at;
  if (left >= sizeof kTearLine &&
      std::memcmp(body + at, kTearLine, sizeof kTearLine) == 0) {
    return Mark::kTear;
  }
  if (left >= sizeof kRelayMark &&
      std::memcmp(body + at, kRelayMark, sizeof kRelayMark) == 0) {
    return Mark::kRelay;
  }
  return Mark::kNone;
}

// The key's length before the trim: up to the first tear line in the
// window, or without the last record after a relay mark there.
// REQUIRES: body[length] readable.
size_t KeyLengthOf(const uint8_t* body, size_t length) {
  bool relay = false;
  size_t at = length > kSearchWindow ? length - kSearchWindow : 0;
#if defined(__SSE2__)
  // Sixteen places at a time, each a 0xE3 before '-' or 'P' (the byte after
  // the last place comes from the second load, which reaches body[length]
  // at most); nearly all blocks have none.
  const __m128i lineEnds = _mm_set1_epi8(static_cast<char>(kLineEnd));
  const __m128i hyphens = _mm_set1_epi8('-');
  const __m128i ps = _mm_set1_epi8('P');
  for (; length - at >= 16; at += 16) {
    const __m128i here =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(body + at));
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(body + at + 1));
    auto starts = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, lineEnds),
                      _mm_or_si128(_mm_cmpeq_epi8(next, hyphens),
                                   _mm_cmpeq_epi8(next, ps)))));
    for (; starts != 0; starts &= starts - 1) {
      const size_t mark = at + static_cast<size_t>(__builtin_ctz(starts));
      switch (MarkAt(body, length, mark)) {
        case Mark::kTear:
          return mark;
        case Mark::kRelay:
          relay = true;
          break;
        case Mark::kNone:
          break;
      }
    }
  }
#endif
  for (; at < length; ++at) {
    if (body[at] != kLineEnd) continue;
    switch (MarkAt(body, length, at)) {
      case Mark::kTear:
        return at;
      case Mark::kRelay:
        relay = true;
        break;
      case Mark::kNone:
        break;
    }
  }
  if (relay) return length >= kRecordSize ? length - kRecordSize : 0;
  return length;
}

// keyLength less its trailing blanks, tabs and 0xE3 bytes.
size_t TrimmedLength(const uint8_t* body, size_t keyLength) {
#if defined(__SSE2__)
  // Sixteen bytes at a time from the end: bodies end in a record's padding.
  const __m128i blanks = _mm_set1_epi8(static_cast<char>(kBlank));
  const __m128i tabs = _mm_set1_epi8(static_cast<char>(kTab));
  const __m128i lineEnds = _mm_set1_epi8(static_cast<char>(kLineEnd));
  while (keyLength >= 16) {
    const __m128i v = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(body + keyLength - 16));
    const auto trimmed = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, blanks), _mm_cmpeq_epi8(v, tabs)),
        _mm_cmpeq_epi8(v, lineEnds))));
    const uint32_t kept = ~trimmed & 0xFFFF;
    if (kept != 0) {
      // Up to and with the last kept byte.
      return keyLength - 16 + static_cast<size_t>(32 - __builtin_clz(kept));
    }
    keyLength -= 16;
  }
#endif
  while (keyLength > 0 && IsTrimmed(body[keyLength - 1])) --keyLength;
  return keyLength;
}

}  // namespace

uint16_t PrepareBody(MessageRecord* message) {
  // The framing never gives a longer body; the bound keeps a wrong length
  // from writing past the buffer.
  size_t length = message->bodyLength;
  if (length > kBodyBufferSize - 1) length = kBodyBufferSize - 1;
  uint8_t* const body = message->body;

  body[length] = 0;
  // Most bodies hold no NUL: the library's search skips to the first one.
  // From there, eight bytes at a time, so a body of NULs is as quick.
  const void* firstNul = std::memchr(body, 0, length);
  size_t i =
      firstNul == nullptr
          ? length
          : static_cast<size_t>(static_cast<const uint8_t*>(firstNul) - body);
  for (; length - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, body + i, sizeof word);
    uint64_t zeros = ZeroBytes(word);
    if (zeros != 0) {
      word |= zeros >> 2;  // 0x80 in a zero byte becomes a blank, 0x20
      std::memcpy(body + i, &word, sizeof word);
    }
  }
  for (; i < length; ++i) {
    if (body[i] == 0) body[i] = kBlank;
  }

  const size_t keyLength = KeyLengthOf(body, length);
  return static_cast<uint16_t>(TrimmedLength(body, keyLength));
}

uint16_t BodyKeyOf(const MessageRecord& message, uint16_t keyLength) {
  return KeyCrc(message.body, keyLength);
}

void NormaliseTo(MessageRecord* message) {
  uint8_t* to = message->header + kToOffset;
#if defined(__SSE2__)
  // The field's first and last sixteen bytes, which overlap: both are read
  // before either is written, and a byte done twice comes out the same.
  static_assert(kToSize > 16 && kToSize <= 32);
  const __m128i lowerBelow = _mm_set1_epi8(static_cast<char>('a' - 128));
  const __m128i lowerTop = _mm_set1_epi8(static_cast<char>('z' - 128));
  const __m128i bias = _mm_set1_epi8(static_cast<char>(-128));
  const __m128i twenty = _mm_set1_epi8(0x20);
  auto normalised = [&](__m128i v) {
    // a to z, by a signed compare of the bytes moved down by 128.
    const __m128i moved = _mm_add_epi8(v, bias);
    const __m128i lower =
        _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi8(moved, lowerBelow),
                                      _mm_cmpgt_epi8(moved, lowerTop)),
                         twenty);
    const __m128i nul =
        _mm_and_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), twenty);
    return _mm_or_si128(_mm_sub_epi8(v, lower), nul);
  };
  auto* first = reinterpret_cast<__m128i*>(to);
  auto* last = reinterpret_cast<__m128i*>(to + kToSize - 16);
  const __m128i head = _mm_loadu_si128(first);
  const __m128i tail = _mm_loadu_si128(last);
  _mm_storeu_si128(first, normalised(head));
  _mm_storeu_si128(last, normalised(tail));
#else
  for (size_t i = 0; i < kToSize; ++i) {
    if (to[i] == 0) {
      to[i] = kBlank;
    } else if (to[i] >= 'a' && to[i] <= 'z') {
      to[i] = static_cast<uint8_t>(to[i] - ('a' - 'A'));
    }
  }
#endif
}

uint16_t ToKey(const MessageRecord& message) {
  static_assert(kToOffset + kToSize == kFromOffset);
  return KeyCrc(message.header + kToOffset, kToSize);
}

}  // namespace twinsweep
