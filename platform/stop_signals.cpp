#include "platform/stop_signals.h"

namespace tavrin {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free flags");

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  g_stop.store(true);
  // The same signal again ends the program at once.
  ::signal(signal, SIG_DFL);
}

}  // namespace

StopOnSignals::StopOnSignals(std::initializer_list<int> signals) {
  g_stop.store(false);
  g_signal.store(0);
  for (int signal : signals) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = 0;  // no SA_RESTART: a waiting call returns EINTR at once
    sigemptyset(&action.sa_mask);
    Installed installed{signal, {}};
    ::sigaction(signal, &action, &installed.previous);
    if (installed.previous.sa_handler == SIG_IGN) {
      ::sigaction(signal, &installed.previous, nullptr);
      continue;
    }
    m_installed.push_back(installed);
  }
}

StopOnSignals::~StopOnSignals() {
  for (const Installed& installed : m_installed) {
    ::sigaction(installed.signal, &installed.previous, nullptr);
  }
}

const std::atomic<bool>& StopOnSignals::Flag() const {
  return g_stop;
}

int StopOnSignals::Signal() const {
  return g_signal.load();
}

int StopOnSignals::ExitCode() const {
  const int signal = g_signal.load();
  return signal == 0 ? 0 : 128 + signal;
}

bool StopSignalArrived() {
  return g_stop.load();
}

}  // namespace tavrin
