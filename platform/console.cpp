#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tavrin {

namespace {

// Messages and the bar share stderr: a message first erases the bar's line, and the bar is
// drawn again at its next tick.
std::mutex g_stderr_mutex;
bool g_bar_drawn = false;

int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void EraseBarLocked() {
  if (g_bar_drawn) std::fputs("\r\x1b[K", stderr);
  g_bar_drawn = false;
}

}  // namespace

std::string ConsoleLine(const UserMessage& message) {
  std::string text = message.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return message.file.empty() ? text : message.file + ": " + text;
}

void ConsoleSink::Message(const UserMessage& message) {
  ++m_count;
  std::string line = ConsoleLine(message) + "\n";
  // The reason on a line of its own, naming the file again.
  if (!message.reason.empty()) line += ConsoleLine({message.file, message.reason, {}}) + "\n";
  std::lock_guard lock(g_stderr_mutex);
  EraseBarLocked();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// A long label (a deep path) keeps its end, so the line never wraps: a wrapped line cannot be
// redrawn in place.
std::string FitLabel(const std::string& label, std::size_t max_label) {
  if (label.size() <= max_label) return label;
  return "..." + label.substr(label.size() - (max_label - 3));
}

}  // namespace

std::string ProgressLine(const std::string& full_label, std::int32_t value, std::int32_t total,
                         const std::string& after_text, int width) {
  constexpr int kMinBar = 10;
  const std::string label =
      FitLabel(full_label, static_cast<std::size_t>(std::max(4, width - 8 - kMinBar)));
  if (value > total) return label + " " + after_text;
  const std::int64_t clamped = std::max<std::int32_t>(value, 0);
  const std::int64_t percent = total > 0 ? clamped * 100 / total : 0;
  // label " [" bar "] " "100%": the bar takes what the other 8 characters and the label leave.
  const int bar_width = std::max(kMinBar, width - static_cast<int>(label.size()) - 8);
  const auto filled = static_cast<std::size_t>(total > 0 ? clamped * bar_width / total : 0);
  char percent_text[8];
  std::snprintf(percent_text, sizeof percent_text, "%3d%%", static_cast<int>(percent));
  return label + " [" + std::string(filled, '#') +
         std::string(static_cast<std::size_t>(bar_width) - filled, '.') + "] " + percent_text;
}

std::string BytesProgressLine(const std::string& full_label, std::uint64_t bytes,
                              std::int32_t value, std::int32_t total, const std::string& after_text,
                              int width) {
  char amount[32];
  const double value_mb = static_cast<double>(bytes) / 1e6;
  std::snprintf(amount, sizeof amount, value_mb < 1000 ? "%.1f MB read" : "%.2f GB read",
                value_mb < 1000 ? value_mb : value_mb / 1000);
  const std::string tail = value > total ? after_text : std::string(amount);
  const int room = std::max(4, width - 1 - static_cast<int>(tail.size()));
  return FitLabel(full_label, static_cast<std::size_t>(room)) + " " + tail;
}

ProgressBar::ProgressBar(std::string label, const std::atomic<std::int32_t>& progress,
                         std::int32_t total, std::string after_text,
                         const std::atomic<std::uint64_t>* bytes,
                         std::function<std::string()> detail)
    : m_label(std::move(label)),
      m_progress(progress),
      m_total(total),
      m_after_text(std::move(after_text)),
      m_bytes(bytes),
      m_detail(std::move(detail)) {
  // The first frame is drawn here, not by the thread: a job that ends before the thread gets
  // going still shows its bar once.
  if (::isatty(STDERR_FILENO)) {
    Draw();
    m_thread = std::thread([this] { Run(); });
  }
}

ProgressBar::~ProgressBar() {
  Stop();
}

void ProgressBar::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard lock(g_stderr_mutex);
  EraseBarLocked();
  std::fflush(stderr);
}

void ProgressBar::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    m_wake.wait_for(lock, std::chrono::milliseconds(100));
    if (!m_stop) Draw();
  }
}

void ProgressBar::Draw() {
  // Stay one column short of the edge: a full line would wrap on some terminals.
  const std::int32_t value = m_progress.load(std::memory_order_relaxed);
  const std::string detail = m_detail && value <= m_total ? m_detail() : std::string();
  const int width =
      TerminalWidth() - 1 - (detail.empty() ? 0 : static_cast<int>(detail.size()) + 1);
  std::string line = m_bytes != nullptr
                         ? BytesProgressLine(m_label, m_bytes->load(std::memory_order_relaxed),
                                             value, m_total, m_after_text, width)
                         : ProgressLine(m_label, value, m_total, m_after_text, width);
  if (!detail.empty()) line += " " + detail;
  std::lock_guard lock(g_stderr_mutex);
  std::fputs(("\r" + line + "\x1b[K").c_str(), stderr);
  std::fflush(stderr);
  g_bar_drawn = true;
}

}  // namespace tavrin
