// Stops a long job cleanly on a signal (Ctrl-C, SIGTERM from a batch scheduler, SIGHUP from a
// closed terminal): the handler only sets a flag (lock-free, so async-signal-safe) that the
// core polls between blocks; the job then removes what it had started, and the front end ends
// with 128 + the signal number, as a shell reports a process killed by it. A second signal of
// the same kind ends the program at once. Signals the program was started with ignored (nohup,
// background jobs) stay ignored. The handler is installed without SA_RESTART, so a call that
// waits (opening a FIFO, reading a pipe) returns at the first signal instead of waiting on.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <vector>

namespace tavrin {

class StopOnSignals {
 public:
  // One at a time: the flag is the process's.
  explicit StopOnSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Set once a signal arrived; hand it to the core as its cancel flag.
  const std::atomic<bool>& Flag() const;
  bool Stopped() const { return Flag().load(); }
  // The first signal that arrived; 0 before.
  int Signal() const;
  // 128 + the first signal that arrived (130 for SIGINT, 143 for SIGTERM); 0 before.
  int ExitCode() const;

 private:
  struct Installed {
    int signal;
    struct sigaction previous;
  };
  std::vector<Installed> m_installed;
};

// Whether a stop signal arrived while a StopOnSignals was installed: a read or write that a
// signal interrupted gives up instead of retrying.
bool StopSignalArrived();

}  // namespace tavrin
