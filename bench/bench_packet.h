// Large, realistic packets for the benchmarks: messages of a few lines to a
// few dozen records in fifty conferences, a few percent of them repeats.
#ifndef TWINSWEEP_BENCH_BENCH_PACKET_H_
#define TWINSWEEP_BENCH_BENCH_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace twinsweep::bench {

// A MESSAGES.DAT of about targetBytes, the same for the same seed.
std::string MakeBenchPacket(size_t targetBytes, uint32_t seed);

// A tracking file holding 32,755 entries none of whose body keys is the
// body key of any message in packet, so every look-up scans the whole table
// and finds nothing. Its one date record is at runTime.
std::string MakeMissingTrackingFile(const std::string& packet,
                                    uint32_t runTime);

}  // namespace twinsweep::bench

#endif  // TWINSWEEP_BENCH_BENCH_PACKET_H_
