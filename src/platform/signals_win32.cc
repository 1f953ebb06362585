// Windows has no signals for this: a console sends its processes control
// events instead, which a handler registered with SetConsoleCtrlHandler
// receives on a thread of its own. Ctrl-C and Ctrl-Break (SIGINT), the
// console window closed (a door's session window, as SIGHUP), and a logoff
// or a shutdown (SIGTERM) end the run as a failure does.
//
// Held off while the run commits its files: an event that comes in between
// is noted when they are released. After a close, logoff or shutdown event
// the system ends the process once the handler returns, so the handler
// waits there; the run ends at its next look at the note, and the process
// exit ends the wait.
#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace twinsweep {

namespace signals_internal {
volatile std::sig_atomic_t stopSignal = 0;
}  // namespace signals_internal

namespace {

// Values outside the C runtime's signal numbers, so that a name tells
// which event it was.
constexpr int kCtrlC = 1;
constexpr int kCtrlBreak = 2;
constexpr int kClose = 3;
constexpr int kLogoff = 4;
constexpr int kShutdown = 5;

// Every event is noted in g_first; it becomes the stop the run sees at
// once, or when the signals are released if they are held.
std::atomic<bool> g_held{false};
std::atomic<int> g_first{0};

// The longest a close, logoff or shutdown waits for the run: Windows ends
// a process after 5 seconds of a close and 20 of a shutdown, whatever its
// handler does.
constexpr DWORD kCloseWaitMillis = 20000;

void Note(int stop) {
  int none = 0;
  g_first.compare_exchange_strong(none, stop);
  if (!g_held.load() && signals_internal::stopSignal == 0) {
    signals_internal::stopSignal = g_first.load();
  }
}

BOOL WINAPI OnControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      Note(kCtrlC);
      return TRUE;
    case CTRL_BREAK_EVENT:
      Note(kCtrlBreak);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      Note(kClose);
      break;
    case CTRL_LOGOFF_EVENT:
      Note(kLogoff);
      break;
    case CTRL_SHUTDOWN_EVENT:
      Note(kShutdown);
      break;
    default:
      return FALSE;
  }
  Sleep(kCloseWaitMillis);
  return TRUE;
}

}  // namespace

// Ctrl-C stays ignored when the program was started with it ignored
// (start /b, or a parent that turned it off for its children).
void CatchStopSignals() { SetConsoleCtrlHandler(OnControlEvent, TRUE); }

const char* StopSignalName(int signal) {
  switch (signal) {
    case kCtrlC:
      return "Ctrl-C";
    case kCtrlBreak:
      return "Ctrl-Break";
    case kClose:
      return "the console's closing";
    case kLogoff:
      return "a logoff";
    case kShutdown:
      return "a shutdown";
  }
  return "a console event";
}

void HoldStopSignals() { g_held.store(true); }

void ReleaseStopSignals() {
  g_held.store(false);
  const int first = g_first.load();
  if (first != 0 && signals_internal::stopSignal == 0) {
    signals_internal::stopSignal = first;
  }
}

}  // namespace twinsweep
