#include "search/neighbour_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <queue>
#include <utility>

#include "platform/float_text.h"

namespace tavrin {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

void AppendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

// The key of a row: its first column, the candidate's record.
std::uint64_t RowKey(const std::string& line) {
  std::uint64_t key = 0;
  std::from_chars(line.data(), line.data() + line.size(), key);
  return key;
}

}  // namespace

// Rows of whole candidates waiting to be sorted: each candidate's rows are one text, kept with
// its record.
struct NeighbourTableWriter::Held {
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  std::uint64_t bytes = 0;
};

NeighbourTableWriter::NeighbourTableWriter() : m_held(std::make_unique<Held>()) {}

NeighbourTableWriter::~NeighbourTableWriter() {
  Abort();
}

void NeighbourTableWriter::SetNames(const CompoundNames* candidate,
                                    const CompoundNames* reference) {
  m_candidate_names = candidate;
  m_reference_names = reference;
  m_in_order =
      candidate == nullptr || std::is_sorted(candidate->records.begin(), candidate->records.end());
}

bool NeighbourTableWriter::Fail(const std::string& error) {
  if (!m_failed) m_error = error;
  m_failed = true;
  return false;
}

bool NeighbourTableWriter::Open(const std::string& path) {
  m_out_path = path;
  if (!m_out.Open(path)) return Fail(m_out.Error());
  m_chunk = kSearchTableHeader;
  return true;
}

bool NeighbourTableWriter::Drain(std::size_t keep_below) {
  if (m_chunk.size() < keep_below) return true;
  const bool written = m_out.Write(m_chunk.data(), m_chunk.size());
  m_chunk.clear();
  return written || Fail(m_out.Error());
}

bool NeighbourTableWriter::Append(const NeighbourBlock& block) {
  if (m_failed) return false;
  const std::size_t candidates = block.offsets.empty() ? 0 : block.offsets.size() - 1;
  std::string rows;
  for (std::size_t r = 0; r < candidates; ++r) {
    const auto i = static_cast<std::size_t>(block.first) + r;
    std::string_view candidate_name;
    std::uint64_t candidate_record = i;
    if (m_candidate_names != nullptr) {
      candidate_record = m_candidate_names->records[i];
      candidate_name = m_candidate_names->names[i];
    }
    std::string& out = NeedsSorting() ? rows : m_chunk;
    for (std::uint64_t p = block.offsets[r]; p < block.offsets[r + 1]; ++p) {
      const auto j = static_cast<std::size_t>(block.reference[p]);
      AppendNumber(out, candidate_record);
      out += '\t';
      out += candidate_name;
      out += '\t';
      AppendNumber(out, p - block.offsets[r] + 1);
      out += '\t';
      if (m_reference_names != nullptr) {
        AppendNumber(out, m_reference_names->records[j]);
        out += '\t';
        out += m_reference_names->names[j];
      } else {
        AppendNumber(out, j);
        out += '\t';
      }
      out += '\t';
      AppendShortestFloat(out, block.tc[p]);
      out += '\n';
    }
    m_rows += block.offsets[r + 1] - block.offsets[r];
    if (!NeedsSorting()) {
      if (!Drain(kChunkBytes)) return false;
    } else if (!rows.empty()) {
      m_held->bytes += rows.size() + sizeof(std::pair<std::uint64_t, std::string>);
      m_held->candidates.emplace_back(candidate_record, std::move(rows));
      rows.clear();
      if (m_held->bytes >= m_sort_bytes && !Spill()) return false;
    }
  }
  return true;
}

// The held rows sorted into a run file beside the output (or in the temporary folder when the
// output is a stream).
bool NeighbourTableWriter::Spill() {
  auto& held = m_held->candidates;
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = m_out.Target().IsFile() ? fs::path(m_out.Target().path).parent_path()
                                                  : fs::temp_directory_path(ec);
  std::string name =
      (folder / (TemporaryNamePrefix(m_out.Target().path.empty() ? std::string("search")
                                                                 : m_out.Target().path) +
                 "run-XXXXXX"))
          .string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0)
    return Fail("cannot make a sorted run in " + folder.string() + ": " + ErrnoText(errno));
  m_runs.push_back(name);
  ++m_spilled;
  std::FILE* run = ::fdopen(fd, "wb");
  if (run == nullptr) {
    ::close(fd);
    return Fail("cannot write " + name + ": " + ErrnoText(errno));
  }
  bool ok = true;
  for (const auto& [key, text] : held) {
    if (std::fwrite(text.data(), 1, text.size(), run) != text.size()) {
      ok = false;
      break;
    }
  }
  const int error = errno;
  if (std::fclose(run) != 0) ok = false;
  held.clear();
  held.shrink_to_fit();
  m_held->bytes = 0;
  return ok || Fail("cannot write " + name + ": " + ErrnoText(error));
}

// The runs merged by record into the output; each candidate's rows lie together in one run.
bool NeighbourTableWriter::Merge() {
  struct Run {
    std::FILE* file = nullptr;
    std::string line;
    std::uint64_t key = 0;
  };
  std::vector<Run> runs(m_runs.size());
  const auto next_line = [](Run& run) {
    run.line.clear();
    int ch;
    while ((ch = std::getc(run.file)) != EOF) {
      run.line += static_cast<char>(ch);
      if (ch == '\n') break;
    }
    if (run.line.empty()) return false;
    run.key = RowKey(run.line);
    return true;
  };
  const auto later = [&runs](std::size_t x, std::size_t y) {
    return runs[x].key != runs[y].key ? runs[x].key > runs[y].key : x > y;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
  bool ok = true;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    runs[r].file = std::fopen(m_runs[r].c_str(), "rb");
    if (runs[r].file == nullptr) {
      ok = Fail("cannot read " + m_runs[r] + ": " + ErrnoText(errno));
      break;
    }
    if (next_line(runs[r])) heap.push(r);
  }
  while (ok && !heap.empty()) {
    const std::size_t r = heap.top();
    heap.pop();
    m_chunk += runs[r].line;
    if (next_line(runs[r])) heap.push(r);
    ok = Drain(kChunkBytes);
  }
  for (Run& run : runs) {
    if (run.file != nullptr) {
      if (std::ferror(run.file) != 0 && ok) ok = Fail("cannot read a sorted run");
      std::fclose(run.file);
    }
  }
  return ok;
}

bool NeighbourTableWriter::Commit() {
  if (m_failed) return false;
  if (NeedsSorting()) {
    if (!m_runs.empty()) {
      if (!m_held->candidates.empty() && !Spill()) return false;
      if (!Merge()) return false;
    } else {
      auto& held = m_held->candidates;
      std::stable_sort(held.begin(), held.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto& [key, text] : held) {
        m_chunk += text;
        std::string().swap(text);
        if (!Drain(kChunkBytes)) return false;
      }
      held.clear();
    }
  }
  if (!Drain(0)) return false;
  if (!m_out.Commit()) return Fail(m_out.Error());
  for (const std::string& run : m_runs) std::remove(run.c_str());
  m_runs.clear();
  return true;
}

void NeighbourTableWriter::Abort() {
  m_out.Abort();
  for (const std::string& run : m_runs) std::remove(run.c_str());
  m_runs.clear();
}

}  // namespace tavrin
