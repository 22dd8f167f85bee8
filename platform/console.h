// What the terminal programs (tavrin, tavrin-mpi) show on the terminal: messages as
// "FILE: text" on stderr, and a progress bar on stderr while a job runs, drawn only when stderr
// is a terminal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/messages.h"

namespace tavrin {

// Prints each message to stderr as "FILE: text" (just "text" when it names no file), and its
// reason, if any, as a second such line. A trailing line feed of the text is dropped so that
// every message is one line (two with a reason). Counts what
// it printed, so a command can tell whether anything went wrong.
class ConsoleSink : public MessageSink {
 public:
  using MessageSink::Message;
  void Message(const UserMessage& message) override;
  int Count() const { return m_count; }

 private:
  int m_count = 0;
};

// Sends every message both to the console and into the list a --json output carries.
class TeeSink : public MessageSink {
 public:
  using MessageSink::Message;
  void Message(const UserMessage& message) override {
    m_console.Message(message);
    m_collected.Message(message);
  }
  const CollectingSink& Collected() const { return m_collected; }

 private:
  ConsoleSink m_console;
  CollectingSink m_collected;
};

// "FILE: text", or "text" without a file, without trailing line feeds.
std::string ConsoleLine(const UserMessage& message);

// One line of a progress bar `width` characters wide in all:
//   "label [#########...........]  42%"   for 0 <= value <= total
//   "label after_text"                     for value > total (the job's last phase)
std::string ProgressLine(const std::string& label, std::int32_t value, std::int32_t total,
                         const std::string& after_text, int width);

// The same for an input of unknown length (a pipe): how much was read, not a share.
//   "label 12.3 MB read"   for 0 <= value <= total
//   "label after_text"     for value > total
std::string BytesProgressLine(const std::string& label, std::uint64_t bytes, std::int32_t value,
                              std::int32_t total, const std::string& after_text, int width);

// While alive, redraws a progress bar from `progress` every 100 ms on stderr, if stderr is
// a terminal; otherwise does nothing. Stop() (or destruction) erases the bar.
class ProgressBar {
 public:
  // With `bytes`, the bar shows the bytes read instead of a share (BytesProgressLine). With
  // `detail`, its text follows the bar while the value is within the total (a count and a rate).
  ProgressBar(std::string label, const std::atomic<std::int32_t>& progress, std::int32_t total,
              std::string after_text, const std::atomic<std::uint64_t>* bytes = nullptr,
              std::function<std::string()> detail = {});
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void Stop();

 private:
  void Run();
  void Draw();

  std::string m_label;
  const std::atomic<std::int32_t>& m_progress;
  std::int32_t m_total;
  std::string m_after_text;
  const std::atomic<std::uint64_t>* m_bytes;
  std::function<std::string()> m_detail;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace tavrin
