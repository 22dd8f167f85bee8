#include "search/neighbour_table.h"

#include <algorithm>
#include <charconv>

#include "platform/float_text.h"

namespace tavrin {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

void AppendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

}  // namespace

NeighbourTableWriter::NeighbourTableWriter() = default;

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
  if (!m_out.Open(path)) return Fail(m_out.Error());
  m_chunk = kSearchTableHeader;
  if (NeedsSorting()) m_sorted.emplace(RunPrefixFor(m_out.Target()), m_sort_bytes);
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
      if (!m_sorted->Add(candidate_record, rows)) return Fail(m_sorted->Error());
      rows.clear();
    }
  }
  return true;
}

bool NeighbourTableWriter::Commit() {
  if (m_failed) return false;
  if (!Drain(0)) return false;
  if (m_sorted && !m_sorted->WriteTo(m_out)) return Fail(m_sorted->Error());
  if (!m_out.Commit()) return Fail(m_out.Error());
  return true;
}

void NeighbourTableWriter::Abort() {
  m_sorted.reset();
  m_out.Abort();
}

}  // namespace tavrin
