// The run driver: one invocation processes one packet in a single pass, in a
// fixed order of phases, and ends with an exit code a batch file can test:
// 0 no duplicate, 1 duplicates found, 2 bad invocation or settings, 3 not
// enough memory, 4 a file or system failure, 5 a full disk.
//
// It is the one place that reports a failure: the diagnostic on stderr,
// then the fixed line through the output channel, a flush, and only then do
// the owners of this run's unfinished files remove them.
#ifndef TWINSWEEP_RUN_DRIVER_H_
#define TWINSWEEP_RUN_DRIVER_H_

namespace twinsweep {

// Runs the program on the arguments after the program name and the text of
// TWNSWEEP (null when unset). Returns the exit code.
int RunTwinsweep(int argc, const char* const* argv,
                 const char* environmentOptions);

}  // namespace twinsweep

#endif  // TWINSWEEP_RUN_DRIVER_H_
