// How much memory the process could still obtain, for the start-up line.
#ifndef TWINSWEEP_PLATFORM_MEMORY_H_
#define TWINSWEEP_PLATFORM_MEMORY_H_

#include <cstdint>

namespace twinsweep {

// The smallest of: the system's available memory (MemAvailable), the
// headroom under RLIMIT_AS and under RLIMIT_DATA, and the cgroup's
// memory.max less memory.current; in KiB, rounded down. Sources that cannot
// be read or are unlimited are left out. On Windows: the smallest of the
// free physical memory, the commit charge left and the address space left
// (GlobalMemoryStatusEx), and the room under a job's memory limit.
uint64_t AvailableMemoryKiB();

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_MEMORY_H_
