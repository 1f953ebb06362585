// The run driver: one invocation processes one packet in a single pass, in a
// fixed order of phases, and ends with an exit code a batch file can test:
// 0 no duplicate, 1 duplicates found, 2 bad invocation or settings, 3 not
// enough memory, 4 a file or system failure, 5 a full disk.
#ifndef TWINSWEEP_RUN_DRIVER_H_
#define TWINSWEEP_RUN_DRIVER_H_

namespace twinsweep {

// Never returns: every path ends the process with its exit code.
[[noreturn]] void RunTwinsweep(int argc, const char* const* argv,
                               const char* environmentOptions);

}  // namespace twinsweep

#endif  // TWINSWEEP_RUN_DRIVER_H_
