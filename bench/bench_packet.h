// Large packets for the benchmarks. Three kinds:
//   - generated messages of a few lines to a few dozen records in fifty
//     conferences, a few percent of them repeats, optionally with a share of
//     their lines ending in a blank before the line end (quoted text and
//     signatures are often laid out so);
//   - the messages of a real packet, over and over, each copy made new;
// and the tracking files the whole-run benchmark judges them against.
#ifndef TWINSWEEP_BENCH_BENCH_PACKET_H_
#define TWINSWEEP_BENCH_BENCH_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace twinsweep::bench {

// A MESSAGES.DAT of about targetBytes, the same for the same seed and
// share. blankEndedPercent (0 to 100) of its lines end in a blank before
// their 0xE3; with 0 no line does.
std::string MakeBenchPacket(size_t targetBytes, uint32_t seed,
                            int blankEndedPercent = 0);

// A MESSAGES.DAT of about targetBytes made of the messages of `real` (a
// message file) in their order, over and over. Every copy keeps its header
// record and its body but for the body's first bytes, where the copies
// after the first carry their number, so that no two copies of a message
// are alike. Records after the messages (a netstatus record, a cut piece)
// are not taken. Empty when real holds no message with a body.
std::string MakeRepeatedPacket(const std::string& real, size_t targetBytes);

// A tracking file holding 32,755 entries none of whose body keys is the
// body key of any message in packet, so every look-up scans the whole table
// and finds nothing. Its one date record is at runTime.
std::string MakeMissingTrackingFile(const std::string& packet,
                                    uint32_t runTime);

// A full tracking file (32,755 entries) in which every third message of
// packet (the first, the fourth and so on, at most 32,755 of them) has its
// entry, in the packet's order after entries that match nothing, and its
// hash file, which gives those entries their message hashes: a run on the
// packet finds those messages seen. The conference of an entry is the
// message's conference word as it stands. One date record at runTime.
struct TrackingFiles {
  std::string tracking;
  std::string hashes;
};
TrackingFiles MakeThirdTrackingFiles(const std::string& packet,
                                     uint32_t runTime);

}  // namespace twinsweep::bench

#endif  // TWINSWEEP_BENCH_BENCH_PACKET_H_
