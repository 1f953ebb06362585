// make_bench_packet DIR [MIB [SEED]]
// make_bench_packet DIR MIB --blank-ended PERCENT
// make_bench_packet DIR MIB --from MESSAGE_FILE
//
// Writes DIR/MESSAGES.DAT (about MIB MiB, 64 by default, a fraction
// allowed), DIR/CONTROL.DAT and three tracking files for it: DIR/FULL.CRC,
// 32,755 entries that never match, and DIR/THIRD.CRC with its hash file
// DIR/THIRD.CRX, a full table that holds every third message of the packet.
//
// The packet is of generated messages, the same for the same SEED (default
// 1); with --blank-ended, PERCENT of their lines end in a blank before the
// line end. With --from it is made of the messages of a real packet's
// message file, each repeated with its first body bytes changed per copy
// (bench_packet.h); the CONTROL.DAT beside that file is copied when there
// is one. Nothing is written when MESSAGE_FILE cannot be read: the tool
// says it skipped, with the path, and exits with 3.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_packet.h"
#include "fixtures/packet_builder.h"

namespace {

constexpr uint32_t kRunTime = 1000000000u;  // 2001, within any -MD

int Usage() {
  std::fprintf(stderr,
               "usage: make_bench_packet DIR [MIB [SEED]]\n"
               "       make_bench_packet DIR MIB --blank-ended PERCENT\n"
               "       make_bench_packet DIR MIB --from MESSAGE_FILE\n");
  return 2;
}

std::string GeneratedControlDat() {
  twinsweep::testkit::ControlDat control;
  control.userName = "PAT READER";
  for (int c = 1; c <= 50; ++c) {
    control.conferences.emplace_back(c, "Conference");
  }
  return twinsweep::testkit::BuildControlDat(control);
}

}  // namespace

int main(int argc, char** argv) {
  using twinsweep::testkit::ReadFileBytes;
  using twinsweep::testkit::WriteFileBytes;
  if (argc < 2 || argc > 5) return Usage();
  const std::string dir = argv[1];
  const double mib = argc > 2 ? std::strtod(argv[2], nullptr) : 64;
  const size_t bytes = static_cast<size_t>(mib * (1 << 20));
  std::string packet;
  std::string control = GeneratedControlDat();
  if (argc == 5 && std::strcmp(argv[3], "--from") == 0) {
    const std::string source = argv[4];
    std::string real;
    if (!ReadFileBytes(source, &real)) {
      std::printf("make_bench_packet: skipped: no real packet at %s\n",
                  source.c_str());
      return 3;
    }
    packet = twinsweep::bench::MakeRepeatedPacket(real, bytes);
    if (packet.empty()) {
      std::fprintf(stderr, "make_bench_packet: no messages in %s\n",
                   source.c_str());
      return 1;
    }
    const size_t slash = source.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "" : source.substr(0, slash + 1);
    std::string realControl;
    if (ReadFileBytes(folder + "CONTROL.DAT", &realControl)) {
      control = realControl;
    }
  } else if (argc == 5 && std::strcmp(argv[3], "--blank-ended") == 0) {
    const int percent = std::atoi(argv[4]);
    if (percent < 0 || percent > 100) return Usage();
    packet = twinsweep::bench::MakeBenchPacket(bytes, 1, percent);
  } else if (argc <= 4) {
    const uint32_t seed =
        argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))
                 : 1;
    packet = twinsweep::bench::MakeBenchPacket(bytes, seed);
  } else {
    return Usage();
  }
  const twinsweep::bench::TrackingFiles third =
      twinsweep::bench::MakeThirdTrackingFiles(packet, kRunTime);
  const bool ok = WriteFileBytes(dir + "/MESSAGES.DAT", packet) &&
                  WriteFileBytes(dir + "/CONTROL.DAT", control) &&
                  WriteFileBytes(dir + "/FULL.CRC",
                                 twinsweep::bench::MakeMissingTrackingFile(
                                     packet, kRunTime)) &&
                  WriteFileBytes(dir + "/THIRD.CRC", third.tracking) &&
                  WriteFileBytes(dir + "/THIRD.CRX", third.hashes);
  return ok ? 0 : 1;
}
