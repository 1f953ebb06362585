#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gtest/gtest.h"
#include "platform/memory.h"

namespace twinsweep {
namespace {

uint64_t VmSizeKiB() {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "VmSize: %llu", &kib) == 1) break;
  }
  std::fclose(file);
  return kib;
}

// Under an address-space limit a little above the current size, the figure
// is that headroom (or less, when another source is already tighter). The
// limit is set in a child so the test binary keeps its own.
TEST(AvailableMemoryTest, FollowsAddressSpaceLimit) {
  const uint64_t before = AvailableMemoryKiB();
  ASSERT_GT(before, 0u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint64_t headroomKiB = 64 * 1024;
    const uint64_t sizeKiB = VmSizeKiB();
    if (sizeKiB == 0) _exit(10);
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    limit.rlim_cur = static_cast<rlim_t>((sizeKiB + headroomKiB) * 1024);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
    const uint64_t figure = AvailableMemoryKiB();
    if (figure > headroomKiB) _exit(13);
    // The figure's own reads take a few pages; allow for them, and for a
    // tighter source that moved a little since the first reading.
    const uint64_t floor =
        before < headroomKiB ? before / 2 : headroomKiB - 1024;
    if (figure < floor) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 13: figure above the headroom; 14: figure far below it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace twinsweep
