// The signals that end a run as a failure does: SIGTERM (a shutdown),
// SIGHUP (a door that hangs up on its child) and SIGINT (Ctrl-C). Their
// handler does no file work: it notes the first of them, and the run looks
// at the note between its steps and once per record, and ends with its
// temporary files removed and the packet as it was. While the run commits
// its files (the renames, the tracking file's save) the signals are held
// off, so that one lands before the commit or after it, never inside it.
//
// On Windows the console's control events take their place: Ctrl-C and
// Ctrl-Break, the console window closed, a logoff and a shutdown.
#ifndef TWINSWEEP_PLATFORM_SIGNALS_H_
#define TWINSWEEP_PLATFORM_SIGNALS_H_

#include <csignal>

namespace twinsweep {

namespace signals_internal {
extern volatile std::sig_atomic_t stopSignal;
}  // namespace signals_internal

// Sets the handlers, at the start of a run; a signal that was ignored when
// the program started (nohup) stays ignored. A closed pipe on the console
// (SIGPIPE) then makes a write fail rather than end the process before it
// has removed its temporary files.
void CatchStopSignals();

// The first stop signal noted, 0 for none: a plain read, cheap enough for
// the message loop.
inline int StopSignal() { return signals_internal::stopSignal; }

// "SIGTERM", "SIGHUP" or "SIGINT"; on Windows "Ctrl-C", "Ctrl-Break",
// "the console's closing", "a logoff" or "a shutdown".
const char* StopSignalName(int signal);

// Holds the stop signals off until ReleaseStopSignals; one that comes in
// between is noted when they are released.
void HoldStopSignals();
void ReleaseStopSignals();

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_SIGNALS_H_
