// Test doubles for the window: a UI whose dialogs and questions answer from a script and
// which records everything asked of it, a canvas that records every draw call, and an engine
// and an indexer that block until the test lets them go.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core_services.h"
#include "engine/comparison.h"
#include "platform/ui_services.h"
#include "plot/canvas.h"

namespace tavrin::testing {

struct Box {
  std::string text;
  std::string detail;
  int close_requests_before = 0;  // CloseWindow() calls made before the box opened
};

struct Invalidation {
  std::optional<Rect> rect;
  bool erase = false;
};

class FakeUi : public UiServices {
 public:
  // With `modal_loops` set, every modal window runs the posted tasks while it is up, as a
  // real one's event loop does.
  void MessageBox(const std::string& text, const std::string& detail) override {
    boxes.push_back({text, detail, close_requests});
    Modal();
  }
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    Modal();
    if (replies.empty()) return false;
    const bool yes = replies.front();
    replies.pop_front();
    return yes;
  }
  std::optional<std::string> FileDialog(const FileDialogRequest& request,
                                        const std::string& folder) override {
    dialogs.push_back(request);
    dialog_folders.push_back(folder);
    Modal();
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void SetTimer(int id, int period_ms) override {
    std::lock_guard lock(m_mutex);
    timer_events.push_back("set " + std::to_string(id) + " " + std::to_string(period_ms));
  }
  void KillTimer(int id) override {
    std::lock_guard lock(m_mutex);
    timer_events.push_back("kill " + std::to_string(id));
  }
  void Invalidate(std::optional<Rect> rect, bool erase) override {
    invalidations.push_back({rect, erase});
  }
  void UpdateWindow() override {
    ++updates;
    if (on_update) on_update();
  }
  void CheckMenuItem(int command_id, bool checked) override {
    checks.emplace_back(command_id, checked);
  }
  void PostToWindow(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
  }
  std::uint32_t TickCount() override { return tick.load(); }
  void ShowAbout() override { ++abouts; }
  void SetBusy(bool busy) override { busy_changes.push_back(busy); }
  void CloseWindow() override { ++close_requests; }

  // Runs the tasks workers have posted, as the window's event loop would.
  void RunPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m_mutex);
        if (m_posted.empty()) return;
        task = std::move(m_posted.front());
        m_posted.pop_front();
      }
      task();
    }
  }
  // Runs posted tasks until `done` holds, while workers go on.
  void RunPostedUntil(const std::function<bool()>& done) {
    while (!done()) {
      RunPosted();
      std::this_thread::yield();
    }
  }
  std::vector<std::string> TimerEvents() {
    std::lock_guard lock(m_mutex);
    return timer_events;
  }
  bool FullRepaintSince(std::size_t from) const {
    for (std::size_t i = from; i < invalidations.size(); ++i) {
      if (!invalidations[i].rect && invalidations[i].erase) return true;
    }
    return false;
  }

  std::vector<Box> boxes;
  std::vector<std::string> questions;
  std::deque<bool> replies;
  std::vector<FileDialogRequest> dialogs;
  std::vector<std::string> dialog_folders;
  std::deque<std::optional<std::string>> answers;
  std::vector<Invalidation> invalidations;
  int updates = 0;
  std::function<void()> on_update;  // runs inside UpdateWindow, as a paint would
  std::vector<std::pair<int, bool>> checks;
  std::atomic<std::uint32_t> tick{0};
  int abouts = 0;
  std::vector<bool> busy_changes;
  int close_requests = 0;
  bool modal_loops = false;
  int modal_depth = 0;      // modal windows up now
  int max_modal_depth = 0;  // the most that were ever up at once

 private:
  void Modal() {
    ++modal_depth;
    max_modal_depth = std::max(max_modal_depth, modal_depth);
    if (modal_loops) RunPosted();
    --modal_depth;
  }

  std::mutex m_mutex;
  std::vector<std::string> timer_events;
  std::deque<std::function<void()>> m_posted;
};

struct DrawCall {
  enum Kind { kFill, kText, kRectangle, kLine, kDottedPen, kRestorePen } kind;
  Rect rect{};  // fill, rectangle; line: (x0, y0, x1, y1)
  std::string text;
  Rgb color{};
  bool dotted = false;  // a line drawn with the dotted pen
  bool operator==(const DrawCall&) const = default;
};

inline DrawCall FillCall(Rect r, Rgb c) {
  return {DrawCall::kFill, r, "", c, false};
}
inline DrawCall TextCall(int x, int y, std::string t, Rgb c) {
  return {DrawCall::kText, {x, y, 0, 0}, std::move(t), c, false};
}
inline DrawCall RectangleCall(Rect r) {
  return {DrawCall::kRectangle, r, "", {}, false};
}
inline DrawCall LineCall(int x0, int y0, int x1, int y1, bool dotted) {
  return {DrawCall::kLine, {x0, y0, x1, y1}, "", {}, dotted};
}

// Every text measures 7 pixels a character and 13 high.
class RecordingCanvas : public Canvas {
 public:
  void FillRect(const Rect& rect, Rgb color) override { calls.push_back(FillCall(rect, color)); }
  void Text(int x, int y, const std::string& text, Rgb color) override {
    calls.push_back(TextCall(x, y, text, color));
  }
  TextSize MeasureText(const std::string& text) override {
    return {7 * static_cast<int>(text.size()), 13};
  }
  void Rectangle(const Rect& rect) override { calls.push_back(RectangleCall(rect)); }
  void Line(int x0, int y0, int x1, int y1) override {
    calls.push_back(LineCall(x0, y0, x1, y1, m_dotted));
  }
  void SelectDottedPen(Rgb color) override {
    m_dotted = true;
    calls.push_back({DrawCall::kDottedPen, {}, "", color, false});
  }
  void RestorePen() override {
    m_dotted = false;
    calls.push_back({DrawCall::kRestorePen, {}, "", {}, false});
  }

  bool Has(const DrawCall& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
  std::vector<DrawCall> OfKind(DrawCall::Kind kind) const {
    std::vector<DrawCall> out;
    for (const auto& c : calls) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  const DrawCall* TextAt(int x, int y) const {
    for (const auto& c : calls) {
      if (c.kind == DrawCall::kText && c.rect.left == x && c.rect.top == y) return &c;
    }
    return nullptr;
  }

  std::vector<DrawCall> calls;

 private:
  bool m_dotted = false;
};

// A gate a worker waits at until the test opens it (or the job is cancelled).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  // Waits until open or `cancel` is set; true when opened.
  bool Wait(const std::atomic<bool>* cancel) {
    std::unique_lock lock(m_mutex);
    while (!m_open) {
      if (cancel != nullptr && cancel->load()) return false;
      m_cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits until a worker has arrived at the gate.
  void AwaitArrival() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_arrived; });
  }
  void Arrive() {
    std::lock_guard lock(m_mutex);
    m_arrived = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
  bool m_arrived = false;
};

// An engine that records each request, optionally waits at a gate, and answers `result`. A
// successful `result` given only as a histogram gets best values that fall into its bins
// (and values outside every bin for the remaining candidates), as a real engine's would.
class FakeEngine : public ComparisonEngine {
 public:
  std::string Name() const override { return name; }
  std::string Detail() const override { return "scalar, 1 thread"; }
  std::string Kernel() const override { return "scalar"; }
  int Threads() const override { return 1; }
  CompareResult CompareChecked(const CompareRequest& request) override {
    {
      std::lock_guard lock(m_mutex);
      requests.push_back(request);
    }
    if (request.progress != nullptr) request.progress->store(1);
    if (gate != nullptr) {
      gate->Arrive();
      if (!gate->Wait(request.cancel)) {
        CompareResult cancelled;
        cancelled.code = CompareCode::kCancelled;
        return cancelled;
      }
    }
    CompareResult answer = result;
    if (answer.code == CompareCode::kOk && answer.best_tc.empty()) {
      for (int bin = 0; bin < 100; ++bin) {
        answer.best_tc.insert(answer.best_tc.end(), static_cast<std::size_t>(answer.hist[bin]),
                              static_cast<float>(bin) / 99.0f);
      }
      answer.best_tc.resize(static_cast<std::size_t>(std::max(request.candidate.nCount, 0)), -1.0f);
      answer.best_index.assign(answer.best_tc.size(), 0);
    }
    return answer;
  }
  std::vector<CompareRequest> Requests() {
    std::lock_guard lock(m_mutex);
    return requests;
  }

  std::string name = "host";
  CompareResult result;
  Gate* gate = nullptr;

 private:
  std::mutex m_mutex;
  std::vector<CompareRequest> requests;
};

}  // namespace tavrin::testing
