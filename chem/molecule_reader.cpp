#include "chem/molecule_reader.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "platform/parallel.h"

namespace tavrin {

namespace {

// Molecules read as text before the cores fingerprint them together: enough to keep every core
// busy; progress and a stop come per chunk within it.
constexpr std::size_t kBatch = 2048;
// A molecule takes tens of microseconds; chunks of 16 keep the hand-out cheap.
constexpr std::int64_t kChunk = 16;

std::int32_t PercentOf(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(100, done * 100 / total));
}

// Workers finish chunks in any order: the bar only moves forward.
void RaiseTo(std::atomic<std::int32_t>& value, std::int32_t to) {
  std::int32_t now = value.load(std::memory_order_relaxed);
  while (now < to && !value.compare_exchange_weak(now, to)) {
  }
}

// Counts the molecule records of the input on a thread of its own, with the reader's own rules,
// while the fingerprinting runs: a text pass takes a small fraction of RDKit's time.
class RecordCounter {
 public:
  RecordCounter(const std::string& path, MoleculeFormat format, MoleculeProgress* molecules)
      : m_molecules(molecules) {
    if (molecules == nullptr) return;
    try {
      m_thread = std::thread([this, path, format] { Count(path, format); });
    } catch (const std::system_error&) {
      // No thread: the display shows the molecules done without a total.
    }
  }
  ~RecordCounter() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  RecordCounter(const RecordCounter&) = delete;
  RecordCounter& operator=(const RecordCounter&) = delete;

 private:
  void Count(const std::string& path, MoleculeFormat format) {
    TextFile file;
    if (!file.Open(path).ok()) return;
    MoleculeTextReader reader(file, format);
    MoleculeText molecule;
    std::uint64_t n = 0;
    while (!m_stop.load(std::memory_order_relaxed) && reader.Next(molecule)) ++n;
    if (m_stop.load() || !file.Error().ok()) return;
    m_molecules->total.store(n);
  }

  MoleculeProgress* m_molecules;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::string Duration(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string MoleculeProgressText(const MoleculeProgress& progress, std::int64_t now_ms) {
  const std::uint64_t done = progress.done.load();
  const std::uint64_t total = progress.total.load();
  const std::int64_t start = progress.start_ms.load();
  if (done == 0 || start == 0) return {};
  std::string text =
      std::to_string(done) + (total > 0 ? " of " + std::to_string(total) : "") + " molecules";
  const double seconds = static_cast<double>(std::max<std::int64_t>(now_ms - start, 1)) / 1000;
  const double rate = static_cast<double>(done) / seconds;
  // The first half second says too little about the rate.
  if (seconds < 0.5) return text;
  text += ", " + std::to_string(static_cast<long long>(rate + 0.5)) + " a second";
  if (total > done) text += ", " + Duration(static_cast<double>(total - done) / rate) + " left";
  return text;
}

MoleculeReadResult ReadMolecules(const std::string& path, MoleculeFormat format,
                                 std::atomic<std::int32_t>& progress,
                                 const MoleculeReadOptions& options) {
  MoleculeReadResult result;
  progress.store(0);
  struct Done {
    std::atomic<std::int32_t>& progress;
    ~Done() { progress.store(101); }
  } done{progress};
  if (!MoleculeInputAvailable()) {
    result.status = Status::Error(ErrorKind::kUnavailable, MoleculeInputMissingText());
    return result;
  }
  TextFile file;
  if (Status open = file.Open(path); !open.ok()) {
    result.status = open;
    return result;
  }
  MoleculeProgress own_molecules;
  MoleculeProgress& molecules = options.molecules != nullptr ? *options.molecules : own_molecules;
  molecules.done.store(0);
  molecules.total.store(0);
  molecules.start_ms.store(SteadyMilliseconds());
  // Declared after `molecules`, which its thread writes: it stops and joins first.
  const RecordCounter counter(path, format, &molecules);
  MoleculeTextReader reader(file, format);
  const int threads = ThreadsOrAll(options.threads);
  std::vector<MoleculeText> batch(kBatch);
  std::vector<MoleculeFingerprint> prints(kBatch);
  const auto count_done = [&](std::uint64_t n) {
    const std::uint64_t now = molecules.done.fetch_add(n) + n;
    if (const std::uint64_t total = molecules.total.load(); total > 0) {
      RaiseTo(progress, PercentOf(now, total));
    }
  };
  for (;;) {
    std::size_t n = 0;
    while (n < kBatch && reader.Next(batch[n])) ++n;
    result.input_records += n;
    const auto count = static_cast<std::int64_t>(n);
    const bool finished = ParallelChunks<std::int64_t>(
        count, kChunk, threads, options.cancel, [&](std::int64_t first, std::int64_t last) {
          for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i) {
            prints[i] = format == MoleculeFormat::kSmiles
                            ? FingerprintSmiles(batch[i].text, options.kind)
                            : FingerprintMolBlock(batch[i].text, options.kind);
          }
          count_done(static_cast<std::uint64_t>(last - first));
        });
    if (!finished) {
      result.status = Status::Error(ErrorKind::kCancelled, "cancelled");
      break;
    }
    try {
      for (std::size_t i = 0; i < n; ++i) {
        if (!prints[i].ok) {
          result.unreadable.push_back(
              {batch[i].record, batch[i].line, std::move(prints[i].reason),
               format == MoleculeFormat::kSmiles ? batch[i].text : batch[i].name});
          continue;
        }
        if (result.records.size() >= options.max_records) {
          result.status = Status::Error(
              ErrorKind::kInvalidArgument,
              "more than " + std::to_string(options.max_records) +
                  " molecules: a library file must stay below 4 GiB. Split the input and index "
                  "the parts separately.");
          break;
        }
        result.records.push_back(prints[i].fp);
        result.names.push_back(std::move(batch[i].name));
        result.record_numbers.push_back(batch[i].record);
      }
    } catch (const std::bad_alloc&) {
      result.status = Status::Error(
          ErrorKind::kOutOfMemory,
          "out of memory after " + std::to_string(result.records.size()) + " molecules");
    }
    result.bytes_read = file.StoredBytesRead();
    if (!result.status.ok() || n < kBatch) break;
  }
  if (result.status.ok() && !file.Error().ok()) {
    result.status = Status::Error(ErrorKind::kIo, "reading the file failed after line " +
                                                      std::to_string(file.LineNumber()) + " (" +
                                                      file.Error().message + ")");
  }
  // Read to the end before the counter: the count is known now.
  if (result.status.ok()) {
    molecules.total.store(result.input_records);
    progress.store(100);
  }
  return result;
}

std::vector<std::string> UnreadableReport(const std::string& path, const MoleculeReadResult& result,
                                          std::size_t limit) {
  std::vector<std::string> lines;
  const std::size_t shown = std::min(limit, result.unreadable.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const UnreadableMolecule& m = result.unreadable[i];
    std::string line = path + ":" + std::to_string(m.line) + ": record " +
                       std::to_string(m.record) + ": " + m.reason;
    if (!m.text.empty()) line += ": " + m.text;
    lines.push_back(std::move(line));
  }
  if (shown < result.unreadable.size()) {
    lines.push_back(path + ": ... and " + std::to_string(result.unreadable.size() - shown) +
                    " more unreadable molecules");
  }
  if (!result.unreadable.empty()) {
    lines.push_back(path + ": " + std::to_string(result.unreadable.size()) + " of " +
                    std::to_string(result.input_records) +
                    " molecules could not be read by RDKit and are not in the library");
  }
  return lines;
}

}  // namespace tavrin
