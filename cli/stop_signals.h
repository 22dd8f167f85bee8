// Stops a long command cleanly on a signal: the handler only sets a flag (lock-free, so
// async-signal-safe) that the core polls; the command then removes what it had started and
// exits 128 + the signal number, as a shell reports a process killed by it. A second signal
// of the same kind ends the program at once. Signals the program was started with ignored
// (nohup, background jobs) stay ignored.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <vector>

namespace tavrin::cli {

class StopOnSignals {
 public:
  // One at a time: the flag is the process's.
  explicit StopOnSignals(std::initializer_list<int> signals);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Set once a signal arrived; hand it to the core as its cancel flag.
  const std::atomic<bool>& Flag() const;
  bool Stopped() const { return Flag().load(); }
  // 128 + the first signal that arrived (130 for SIGINT, 143 for SIGTERM); 0 before.
  int ExitCode() const;

 private:
  struct Installed {
    int signal;
    struct sigaction previous;
  };
  std::vector<Installed> m_installed;
};

}  // namespace tavrin::cli
