// Warnings: something the user should know about a run that goes on (an
// option that matches nothing, a file left as it was). Each goes to the
// error stream as one line, "twnsweep: warning: " and its text, at most once
// per run; the console, the serial copy and the exit code are not touched.
#ifndef TWINSWEEP_OUTPUT_WARNING_H_
#define TWINSWEEP_OUTPUT_WARNING_H_

#include <string>
#include <string_view>
#include <vector>

namespace twinsweep {

// Writes the warning unless the same text was already written in this run.
void Warn(std::string_view text);

// The warnings written so far, in order (tests).
const std::vector<std::string>& WarningsGiven();
// Forgets the warnings written (tests that run several runs in process).
void ForgetWarnings();

}  // namespace twinsweep

#endif  // TWINSWEEP_OUTPUT_WARNING_H_
