#include "chem/molecule_reader.h"

#include <algorithm>
#include <new>

#include "platform/parallel.h"

namespace tavrin {

namespace {

// Molecules read as text before the cores fingerprint them together: big enough to keep
// every core busy, small enough that progress and Ctrl-C answer within a fraction of a second.
constexpr std::size_t kBatch = 2048;
// A molecule takes tens of microseconds; chunks of 16 keep the hand-out cheap.
constexpr std::int64_t kChunk = 16;

std::int32_t PercentOf(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(100, done * 100 / total));
}

}  // namespace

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
  MoleculeTextReader reader(file, format);
  const int threads = ThreadsOrAll(options.threads);
  std::vector<MoleculeText> batch(kBatch);
  std::vector<MoleculeFingerprint> prints(kBatch);
  for (;;) {
    if (options.cancel != nullptr && options.cancel->load()) {
      result.status = Status::Error(ErrorKind::kCancelled, "cancelled");
      break;
    }
    std::size_t n = 0;
    while (n < kBatch && reader.Next(batch[n])) ++n;
    result.input_records += n;
    const auto count = static_cast<std::int64_t>(n);
    ParallelChunks<std::int64_t>(
        count, kChunk, threads, nullptr, [&](std::int64_t first, std::int64_t last) {
          for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i) {
            prints[i] = format == MoleculeFormat::kSmiles ? FingerprintSmiles(batch[i].text)
                                                          : FingerprintMolBlock(batch[i].text);
          }
        });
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
    progress.store(PercentOf(result.bytes_read, file.StoredLength()));
    if (!result.status.ok() || n < kBatch) break;
  }
  if (result.status.ok() && !file.Error().ok()) {
    result.status = Status::Error(ErrorKind::kIo, "reading the file failed after line " +
                                                      std::to_string(file.LineNumber()) + " (" +
                                                      file.Error().message + ")");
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
