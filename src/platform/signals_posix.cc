#include <signal.h>

#include "platform/signals.h"

namespace twinsweep {

namespace signals_internal {
volatile std::sig_atomic_t stopSignal = 0;
}  // namespace signals_internal

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Only a store to a sig_atomic_t: nothing else is safe in a handler.
void NoteStopSignal(int signal) {
  if (signals_internal::stopSignal == 0) signals_internal::stopSignal = signal;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted: a slow call (a serial port's write) goes on, and the note is
  // looked at after it.
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) {
    struct sigaction old = {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
  }
  return "a signal";
}

void HoldStopSignals() {
  const sigset_t set = StopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseStopSignals() {
  const sigset_t set = StopSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace twinsweep
