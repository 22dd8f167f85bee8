// A comparison as users run it, the same for every front end (the window, the command line,
// the MPI driver, the Python module): the checks a comparison must pass, the engine call
// timed, and an outcome that says what happened and which input is to blame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compare/compare_checks.h"
#include "engine/comparison.h"
#include "library/fingerprint_library.h"
#include "platform/status.h"

namespace tavrin {

struct CompareJobInput {
  FingerprintLibrary reference;  // shares the arrays: the job keeps them alive while it runs
  FingerprintLibrary candidate;
  std::uint32_t format = 0;  // the format both must be in: SPA_MAGIC or IFP_MAGIC
  bool exclude_self = false;
  int threads = 0;  // host engine threads for this job; 0 = the engine's own setting
  // The reference as the engine prepared it earlier (Python keeps it with a library that is
  // used again), or null: the engine prepares it inside the timed comparison.
  std::shared_ptr<const PreparedReference> prepared;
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

struct CompareOutcome {
  // Ok: done, with the histogram. kRefused: a check failed and nothing ran (the check's text).
  // kEngineFailed: "Error Occurs. Error code: %d" (the engine's own words in result.message).
  // kCancelled: stopped through CompareControl::cancel.
  Status status = Status::Error(ErrorKind::kRefused, "not run");
  CompareReadiness readiness;        // the checks' verdict (refusal, potentially identical)
  Culprit culprit = Culprit::kNone;  // the input a refusal or failure is about
  CompareResult result;              // the engine's result (kDone: with its histogram)
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::uint32_t elapsed_ms = 0;  // end_tick - start_tick: the engine call only
  std::int64_t throughput = 0;   // kilo Tc/sec
  std::string status_line;       // "Calculation Time: ... kilo Tc/sec" (when done)

  bool Done() const { return status.ok(); }
  // The line a front end shows for a failure: the status's text, and the engine's own words
  // after it in parentheses when it gave any.
  std::string FailureLine() const;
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
