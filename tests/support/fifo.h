// A FIFO for tests of code that must never open one for reading: an open waits for a writer,
// so a test that finds the code under test stuck opens the FIFO for writing, which frees it,
// and fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace tavrin::testing {

class TestFifo {
 public:
  explicit TestFifo(std::string path) : m_path(std::move(path)) {
    m_made = ::mkfifo(m_path.c_str(), 0600) == 0;
  }
  bool Made() const { return m_made; }
  const std::string& Path() const { return m_path; }

  // Runs `work` on a thread; true when it returns within `limit`. Otherwise whatever blocks in
  // an open of the FIFO is freed (again and again until `work` returns) and the answer is false.
  template <class Work>
  bool ReturnsWithin(std::chrono::seconds limit, Work work) const {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return false;
  }

 private:
  std::string m_path;
  bool m_made = false;
};

}  // namespace tavrin::testing
