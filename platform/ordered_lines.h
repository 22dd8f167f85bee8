// Lines of text that arrive out of order, written out in the order of their keys (equal keys in
// the order they came). Results come in library order (by bit count) while people read them in
// the order of their input: held in memory up to a bound, and beyond it written to the disk as
// sorted runs (temporary files next to the output, removed when done or on failure) and merged
// at the end, so any number of lines fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace tavrin {

class OrderedLines {
 public:
  // Runs are named `run_prefix` + "sortN-XXXXXX"; `memory_bytes` bounds the lines held.
  explicit OrderedLines(std::string run_prefix,
                        std::uint64_t memory_bytes = std::uint64_t{256} << 20);
  ~OrderedLines();
  OrderedLines(const OrderedLines&) = delete;
  OrderedLines& operator=(const OrderedLines&) = delete;

  // One line, or several that stay together (line feeds included). False (with Error()) when a
  // run cannot be written.
  bool Add(std::uint64_t key, std::string_view line);
  // Every line added, in order, into `out`; the runs are removed. False with Error().
  bool WriteTo(ByteSink& out);
  std::string Error() const { return m_error; }
  std::size_t Runs() const { return m_runs.size(); }
  // Runs written so far, including those WriteTo() merged and removed.
  std::size_t RunsMade() const { return m_runs_made; }

 private:
  struct Held {
    std::uint64_t key;
    std::uint64_t offset;
    std::uint64_t length;
  };
  bool Spill();
  void SortHeld();
  bool Fail(const std::string& error);
  void RemoveRuns();

  std::string m_prefix;
  std::uint64_t m_memory;
  std::vector<Held> m_held;
  std::string m_text;
  std::vector<std::string> m_runs;
  std::size_t m_runs_made = 0;
  std::string m_error;
};

// The prefix for the runs of an output: beside the file it replaces, named as its temporary
// file is (TemporaryNamePrefix), or in the temporary folder for a stream (standard output).
std::string RunPrefixFor(const OutputTarget& target);

}  // namespace tavrin
