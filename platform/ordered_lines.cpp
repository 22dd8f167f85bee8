#include "platform/ordered_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <queue>

#include "platform/output_path.h"

namespace tavrin {

namespace {

constexpr std::size_t kRunBuffer = std::size_t{1} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A run file: each line as its key (8 bytes), its length (8) and its bytes.
struct RunReader {
  File file;
  std::uint64_t key = 0;
  std::string line;
  bool Next() {
    std::uint64_t length = 0;
    if (std::fread(&key, sizeof key, 1, file.get()) != 1) return false;
    if (std::fread(&length, sizeof length, 1, file.get()) != 1) return false;
    line.resize(length);
    return length == 0 || std::fread(line.data(), 1, length, file.get()) == length;
  }
};

}  // namespace

OrderedLines::OrderedLines(std::string run_prefix, std::uint64_t memory_bytes)
    : m_prefix(std::move(run_prefix)), m_memory(std::max<std::uint64_t>(memory_bytes, 1)) {}

OrderedLines::~OrderedLines() {
  RemoveRuns();
}

void OrderedLines::RemoveRuns() {
  for (const std::string& run : m_runs) ::unlink(run.c_str());
  m_runs.clear();
}

bool OrderedLines::Fail(const std::string& error) {
  if (m_error.empty()) m_error = error;
  return false;
}

bool OrderedLines::Add(std::uint64_t key, std::string_view line) {
  if (!m_error.empty()) return false;
  m_held.push_back({key, m_text.size(), line.size()});
  m_text.append(line);
  if (m_text.size() + m_held.size() * sizeof(Held) >= m_memory) return Spill();
  return true;
}

void OrderedLines::SortHeld() {
  // Stable: equal keys keep the order they came in.
  std::stable_sort(m_held.begin(), m_held.end(),
                   [](const Held& a, const Held& b) { return a.key < b.key; });
}

bool OrderedLines::Spill() {
  std::string path = m_prefix + "sort" + std::to_string(m_runs_made) + "-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail("cannot create a sorting file beside the output: " + ErrnoText(errno));
  m_runs.push_back(path);
  ++m_runs_made;
  File file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    return Fail("cannot write a sorting file: " + ErrnoText(errno));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, kRunBuffer);
  SortHeld();
  bool ok = true;
  for (const Held& h : m_held) {
    ok = ok && std::fwrite(&h.key, sizeof h.key, 1, file.get()) == 1 &&
         std::fwrite(&h.length, sizeof h.length, 1, file.get()) == 1 &&
         std::fwrite(m_text.data() + h.offset, 1, h.length, file.get()) == h.length;
  }
  const int err = errno;
  if (std::fclose(file.release()) != 0 || !ok) {
    return Fail("cannot write a sorting file (" + path + "): " + ErrnoText(ok ? errno : err));
  }
  m_held.clear();
  m_text.clear();
  return true;
}

bool OrderedLines::WriteTo(ByteSink& out) {
  if (!m_error.empty()) return false;
  SortHeld();
  std::vector<RunReader> runs(m_runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    runs[r].file.reset(std::fopen(m_runs[r].c_str(), "rb"));
    if (!runs[r].file) return Fail("cannot read a sorting file: " + ErrnoText(errno));
    std::setvbuf(runs[r].file.get(), nullptr, _IOFBF, kRunBuffer);
  }
  // Sources 0..R-1 are the runs in the order they were spilled, R the lines still held; the
  // smaller source wins a tie, which keeps lines of equal keys in the order they came.
  const std::size_t held = runs.size();
  std::size_t next_held = 0;
  using Head = std::pair<std::uint64_t, std::size_t>;  // key, source
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].Next()) heads.emplace(runs[r].key, r);
  }
  if (next_held < m_held.size()) heads.emplace(m_held[next_held].key, held);
  std::string chunk;
  while (!heads.empty()) {
    const std::size_t source = heads.top().second;
    heads.pop();
    if (source == held) {
      const Held& h = m_held[next_held++];
      chunk.append(m_text, h.offset, h.length);
      if (next_held < m_held.size()) heads.emplace(m_held[next_held].key, held);
    } else {
      chunk += runs[source].line;
      if (runs[source].Next()) heads.emplace(runs[source].key, source);
    }
    if (chunk.size() >= kRunBuffer) {
      if (!out.Write(chunk.data(), chunk.size())) return Fail(out.Error());
      chunk.clear();
    }
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (std::ferror(runs[r].file.get())) return Fail("cannot read a sorting file back");
  }
  if (!chunk.empty() && !out.Write(chunk.data(), chunk.size())) return Fail(out.Error());
  runs.clear();
  RemoveRuns();
  m_held.clear();
  m_text.clear();
  return true;
}

std::string RunPrefixFor(const OutputTarget& target) {
  if (target.IsFile() && !target.path.empty()) return TemporaryNamePrefix(target.path);
  std::error_code ec;
  return (std::filesystem::temp_directory_path(ec) / "tavrin-").string();
}

}  // namespace tavrin
