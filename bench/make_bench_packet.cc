// make_bench_packet DIR [MIB]: writes DIR/MESSAGES.DAT (about MIB MiB, 64 by
// default), DIR/CONTROL.DAT and DIR/FULL.CRC, a tracking file of 32,755
// entries that never match.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_packet.h"
#include "fixtures/packet_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_bench_packet DIR [MIB]\n");
    return 2;
  }
  std::string dir = argv[1];
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  std::string packet = twinsweep::bench::MakeBenchPacket(mib << 20, 1);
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
