// A comparison as users run it, the same for every front end (the window, the command line,
// the MPI driver, the Python module): the checks a comparison must pass, the engine call
// timed, and an outcome that says what happened and which input is to blame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "compare/compare_checks.h"
#include "engine/comparison.h"
#include "library/fingerprint_library.h"

namespace tavrin {

struct CompareJobInput {
  FingerprintLibrary reference;  // shares the arrays: the job keeps them alive while it runs
  FingerprintLibrary candidate;
  std::uint32_t format = 0;  // the format both must be in: SPA_MAGIC or IFP_MAGIC
  bool exclude_self = false;
  int threads = 0;  // host engine threads for this job; 0 = the engine's own setting
};

// A millisecond tick counter; wraps around like the system's.
using TickFn = std::function<std::uint32_t()>;

// Milliseconds of a steady clock, truncated to 32 bits.
std::uint32_t SteadyTickMs();

struct CompareControl {
  const std::atomic<bool>* cancel = nullptr;      // set to stop early
  std::atomic<std::int32_t>* progress = nullptr;  // 0, then the 1-based batch of 128 under way
  TickFn tick = SteadyTickMs;                     // times the engine call
  // Called with the start tick just before the engine runs (a display shows time passing).
  std::function<void(std::uint32_t start_tick)> on_start;
};

enum class CompareState {
  kDone,
  kRefused,    // a check failed; nothing ran
  kFailed,     // the engine returned an error code
  kCancelled,  // stopped through CompareControl::cancel
};

struct CompareOutcome {
  CompareState state = CompareState::kRefused;
  CompareReadiness readiness;  // the checks' verdict (refusal, potentially identical)
  // kRefused: the check's text; kFailed: "Error Occurs. Error code: %d"; kCancelled: a note.
  std::string text;
  Culprit culprit = Culprit::kNone;  // the input a refusal or failure is about
  CompareResult result;              // the engine's result (kDone: with its histogram)
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::uint32_t elapsed_ms = 0;  // end_tick - start_tick: the engine call only
  std::int64_t throughput = 0;   // kilo Tc/sec
  std::string status_line;       // "Calculation Time: ... kilo Tc/sec" (kDone)
};

class CompareJob {
 public:
  CompareJob(ComparisonEngine& engine, CompareJobInput input);

  // The checks before a comparison, in the order the user meets them: loaded, format, and a
  // self-comparison only of potentially identical libraries that hold the same fingerprints
  // in the same order (not known of libraries given by their shape only: see SameFingerprints).
  CompareReadiness Check() const;

  // Check(), then the engine over both whole libraries, timed by control.tick.
  CompareOutcome Run(const CompareControl& control) const;

  const CompareJobInput& Input() const { return m_input; }

 private:
  ComparisonEngine& m_engine;
  CompareJobInput m_input;
};

}  // namespace tavrin
