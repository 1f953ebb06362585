// The few points a test steers in a run of the program: the clock, the wait
// between lock attempts, and the file steps at which a test build can kill
// the process. The program itself never sets a hook; every hook is null in a
// normal run and costs one test of a pointer where it is looked at. Only a
// test build of the program (tests/fixtures/test_build_main.cc) and unit
// tests set them.
#ifndef TWINSWEEP_PLATFORM_TEST_HOOKS_H_
#define TWINSWEEP_PLATFORM_TEST_HOOKS_H_

#include <cstdint>

namespace twinsweep {

// File steps that change what stands on disk, counted by a test build to
// stop the run just before the n-th one of a kind.
enum class FileStep {
  kWrite,   // a write to any file (write, pwrite)
  kSync,    // an fsync of a file or folder
  kRename,  // a rename
  kLink,    // a hard link made
};

struct TestHooks {
  // The clock, seconds since 1970; null: the system clock.
  int64_t (*now)() = nullptr;
  // A pause of the lock's wait, in milliseconds; null: really sleep.
  void (*sleepMillis)(unsigned millis) = nullptr;
  // Called just before each file step; null: nothing.
  void (*beforeStep)(FileStep step) = nullptr;
};

// The hooks in force. Tests set fields and put them back when done.
TestHooks& Hooks();

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_TEST_HOOKS_H_
