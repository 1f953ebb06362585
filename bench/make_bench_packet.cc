// make_bench_packet DIR [MIB [SEED]]: writes DIR/MESSAGES.DAT (about MIB
// MiB, 64 by default, a fraction allowed), DIR/CONTROL.DAT and DIR/FULL.CRC,
// a tracking file of 32,755 entries that never match. The packet is the same
// for the same SEED (default 1); other seeds give packets of other
// messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_packet.h"
#include "fixtures/packet_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_bench_packet DIR [MIB [SEED]]\n");
    return 2;
  }
  std::string dir = argv[1];
  const double mib = argc > 2 ? std::strtod(argv[2], nullptr) : 64;
  const uint32_t seed =
      argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1;
  std::string packet = twinsweep::bench::MakeBenchPacket(
      static_cast<size_t>(mib * (1 << 20)), seed);
  twinsweep::testkit::ControlDat control;
  control.userName = "PAT READER";
  for (int c = 1; c <= 50; ++c)
    control.conferences.emplace_back(c, "Conference");
  bool ok =
      twinsweep::testkit::WriteFileBytes(dir + "/MESSAGES.DAT", packet) &&
      twinsweep::testkit::WriteFileBytes(
          dir + "/CONTROL.DAT", twinsweep::testkit::BuildControlDat(control)) &&
      twinsweep::testkit::WriteFileBytes(
          dir + "/FULL.CRC",
          twinsweep::bench::MakeMissingTrackingFile(packet, 1000000000u));
  return ok ? 0 : 1;
}
