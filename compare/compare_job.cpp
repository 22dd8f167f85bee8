#include "compare/compare_job.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "compare/report.h"
#include "platform/texts.h"

namespace tavrin {

std::uint32_t SteadyTickMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

CompareJob::CompareJob(ComparisonEngine& engine, CompareJobInput input)
    : m_engine(engine), m_input(std::move(input)) {}

CompareReadiness CompareJob::Check() const {
  CompareReadiness ready = CheckCompareReady(m_input.reference, m_input.candidate, m_input.format);
  if (ready.refusal != CompareRefusal::kNone || !m_input.exclude_self) return ready;
  if (!ready.potentially_identical) {
    ready.refusal = CompareRefusal::kNotIdentical;
    ready.text =
        "a self-comparison leaves out the diagonal, but the libraries are not potentially "
        "identical";
  } else if (SameFingerprints(m_input.reference, m_input.candidate) == SameContents::kDifferent) {
    ready.refusal = CompareRefusal::kDifferentContents;
    ready.text = kDifferentContentsText;
  }
  ready.culprit = Culprit::kNone;
  return ready;
}

CompareOutcome CompareJob::Run(const CompareControl& control) const {
  CompareOutcome outcome;
  outcome.readiness = Check();
  if (outcome.readiness.refusal != CompareRefusal::kNone) {
    outcome.status = Status::Error(ErrorKind::kRefused, outcome.readiness.text);
    outcome.culprit = outcome.readiness.culprit;
    return outcome;
  }

  CompareRequest request;
  request.reference = m_input.reference;
  request.candidate = m_input.candidate;
  request.exclude_self = m_input.exclude_self;
  request.threads = m_input.threads;
  request.progress = control.progress;
  request.cancel = control.cancel;
  request.prepared = m_input.prepared;

  if (control.progress != nullptr) control.progress->store(0);
  const TickFn tick = control.tick ? control.tick : TickFn(SteadyTickMs);
  outcome.start_tick = tick();
  if (control.on_start) control.on_start(outcome.start_tick);
  outcome.result = m_engine.Compare(request);
  outcome.end_tick = tick();
  outcome.elapsed_ms = outcome.end_tick - outcome.start_tick;

  const bool cancelled = control.cancel != nullptr && control.cancel->load();
  if (outcome.result.code == CompareCode::kCancelled && cancelled) {
    outcome.status = Status::Error(ErrorKind::kCancelled, "the comparison was cancelled");
    return outcome;
  }
  if (outcome.result.code != CompareCode::kOk) {
    char text[64];
    std::snprintf(text, sizeof text, kEngineErrorFormat, CodeNumber(outcome.result.code));
    outcome.status = Status::Error(ErrorKind::kEngineFailed, text);
    outcome.culprit = outcome.result.culprit;
    return outcome;
  }
  if (outcome.result.best_tc.size() != static_cast<std::size_t>(m_input.candidate.nCount) ||
      outcome.result.best_index.size() != outcome.result.best_tc.size()) {
    outcome.status = Status::Error(
        ErrorKind::kInternal,
        "the engine returned " + std::to_string(outcome.result.best_tc.size()) +
            " best matches for " + std::to_string(m_input.candidate.nCount) + " candidates");
    return outcome;
  }
  outcome.status = Status::Ok();
  outcome.throughput = ThroughputKiloTcPerSec(m_input.reference.nCount, m_input.candidate.nCount,
                                              outcome.elapsed_ms);
  outcome.status_line = StatusLine(outcome.elapsed_ms, outcome.throughput);
  return outcome;
}

std::string CompareOutcome::FailureLine() const {
  std::string line = status.message;
  if (!result.message.empty()) line.append(" (").append(result.message).append(")");
  return line;
}

}  // namespace tavrin
