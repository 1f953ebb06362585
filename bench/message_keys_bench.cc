// Speed of the body key over the largest body: the fast key against the
// byte-at-a-time definition, the whole body preparation, and the keys with
// the message hash.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "qwk/message_record.h"
#include "scanner/message_hash.h"
#include "scanner/message_keys.h"

namespace twinsweep {
namespace {

constexpr size_t kLargestBody = kMaxBodyRecords * kRecordSize;  // 23,936

// A body like a long mail message: words of 1 to 9 letters in lines of
// 60 to 75 bytes that end in 0xE3, a quarter of them after a blank, one
// in seven followed by an empty line, and the last record padded with
// blanks.
void FillRealisticBody(uint8_t* body, size_t length) {
  uint32_t state = 2463534242u;
  auto next = [&state](uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % bound;
  };
  const size_t textEnd = length - 100;
  size_t at = 0;
  size_t lineStart = 0;
  size_t width = 60 + next(16);
  while (at < textEnd) {
    size_t word = 1 + next(9);
    if (at - lineStart + word >= width || at + word >= textEnd) {
      if (at > 0 && body[at - 1] == ' ' && next(4) != 0) --at;
      body[at++] = 0xE3;
      if (next(7) == 0) body[at++] = 0xE3;
      lineStart = at;
      width = 60 + next(16);
      continue;
    }
    for (size_t i = 0; i < word; ++i) {
      body[at++] = static_cast<uint8_t>('a' + next(26));
    }
    body[at++] = next(10) == 0 ? ',' : ' ';
  }
  std::memset(body + at, ' ', length - at);
}

std::unique_ptr<MessageRecord> LargestMessage() {
  auto message = std::make_unique<MessageRecord>();
  std::memset(message->header, ' ', kRecordSize);
  FillRealisticBody(message->body, kLargestBody);
  message->body[kLargestBody] = 0;
  message->bodyLength = static_cast<uint16_t>(kLargestBody);
  return message;
}

void BM_KeyCrc(benchmark::State& state) {
  auto message = LargestMessage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyCrc(message->body, kLargestBody));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kLargestBody));
}
BENCHMARK(BM_KeyCrc);

void BM_KeyCrcBytewise(benchmark::State& state) {
  auto message = LargestMessage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyCrcBytewise(message->body, kLargestBody));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kLargestBody));
}
BENCHMARK(BM_KeyCrcBytewise);

// Preparation and key together, as the scanner runs them per message.
void BM_PrepareBodyAndKey(benchmark::State& state) {
  auto message = LargestMessage();
  for (auto _ : state) {
    uint16_t keyLength = PrepareBody(message.get());
    benchmark::DoNotOptimize(BodyKeyOf(*message, keyLength));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kLargestBody));
}
BENCHMARK(BM_PrepareBodyAndKey);

// The two keys and the message hash of the same body, as the scanner has
// them computed per message: against BM_KeyCrc, what the hash costs.
void BM_MessageKeysOf(benchmark::State& state) {
  auto message = LargestMessage();
  const uint16_t keyLength = PrepareBody(message.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(MessageKeysOf(*message, keyLength));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(keyLength));
}
BENCHMARK(BM_MessageKeysOf);

}  // namespace
}  // namespace twinsweep
