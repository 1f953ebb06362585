// make_companion_packet SOURCE DIR [EVERY]: from the real packet in SOURCE
// (MESSAGES.DAT, HEADERS.DAT, VOTING.DAT, CONTROL.DAT), writes to DIR the
// packet with every EVERY-th message (default 20) repeated right after
// itself, its HEADERS.DAT and VOTING.DAT pointed into it (the repeats'
// sections copied for them), and its CONTROL.DAT. A remove-mode run drops
// the repeats and gives back the packet's own companion files.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/companion_builder.h"
#include "fixtures/packet_builder.h"

int main(int argc, char** argv) {
  namespace tk = twinsweep::testkit;
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_companion_packet SOURCE DIR [EVERY]\n");
    return 2;
  }
  const std::string source = argv[1];
  const std::string dir = argv[2];
  const int every = argc > 3 ? std::atoi(argv[3]) : 20;
  std::string messages;
  std::string control;
  std::vector<std::string> companions(2);
  if (every < 1 || !tk::ReadFileBytes(source + "/MESSAGES.DAT", &messages) ||
      !tk::ReadFileBytes(source + "/CONTROL.DAT", &control) ||
      !tk::ReadFileBytes(source + "/HEADERS.DAT", &companions[0]) ||
      !tk::ReadFileBytes(source + "/VOTING.DAT", &companions[1])) {
    std::fprintf(stderr, "make_companion_packet: cannot read %s\n",
                 source.c_str());
    return 1;
  }
  const tk::RepeatedPacket repeated =
      tk::RepeatMessages(messages, companions, every);
  const bool ok =
      tk::WriteFileBytes(dir + "/MESSAGES.DAT", repeated.messages) &&
      tk::WriteFileBytes(dir + "/HEADERS.DAT", repeated.companions[0]) &&
      tk::WriteFileBytes(dir + "/VOTING.DAT", repeated.companions[1]) &&
      tk::WriteFileBytes(dir + "/CONTROL.DAT", control);
  if (ok) std::printf("%zu messages repeated\n", repeated.repeats);
  return ok ? 0 : 1;
}
