#include "compare/matches_file.h"

#include <cinttypes>
#include <cstdio>

#include "platform/float_text.h"

namespace tavrin {

namespace {
constexpr std::size_t kChunkBytes = std::size_t{1} << 16;
}

bool MatchesFileWriter::Open(const std::string& path) {
  m_chunk = "candidate\tbest_reference\ttc";
  if ((m_candidate_names != nullptr && m_reference_names != nullptr) || m_line_names) {
    m_chunk += "\tcandidate_record\tcandidate_name\treference_record\treference_name";
  }
  m_chunk += '\n';
  if (!m_writer.Open(path)) return false;
  if (m_line_names || (m_candidate_names != nullptr && m_reference_names != nullptr)) {
    m_sorted.emplace(RunPrefixFor(m_writer.Target()));
  }
  return true;
}

bool MatchesFileWriter::Drain(std::size_t keep_below) {
  if (m_chunk.size() < keep_below) return true;
  const bool ok = m_writer.Write(m_chunk.data(), m_chunk.size());
  m_chunk.clear();
  return ok;
}

bool MatchesFileWriter::Append(std::int64_t first, const std::vector<float>& best_tc,
                               const std::vector<std::int32_t>& best_index) {
  return AppendLines(first, best_tc, best_index, m_candidate_names, 0, m_reference_names, false);
}

bool MatchesFileWriter::AppendNamed(std::int64_t first, const std::vector<float>& best_tc,
                                    const std::vector<std::int32_t>& best_index,
                                    const CompoundNames& candidates,
                                    const CompoundNames& references) {
  return AppendLines(first, best_tc, best_index, &candidates, first, &references, true);
}

bool MatchesFileWriter::AppendLines(std::int64_t first, const std::vector<float>& best_tc,
                                    const std::vector<std::int32_t>& best_index,
                                    const CompoundNames* candidates, std::int64_t candidate_base,
                                    const CompoundNames* references, bool references_by_line) {
  char numbers[32];
  for (std::size_t i = 0; i < best_tc.size(); ++i) {
    std::string& line = m_sorted ? m_line : m_chunk;
    if (m_sorted) line.clear();
    std::snprintf(numbers, sizeof numbers, "%" PRId64 "\t%" PRId32 "\t",
                  first + static_cast<std::int64_t>(i), best_index[i]);
    line += numbers;
    AppendShortestFloat(line, best_tc[i]);
    std::int64_t record = first + static_cast<std::int64_t>(i);
    if (candidates != nullptr && references != nullptr) {
      const auto at = static_cast<std::int64_t>(i);
      const std::int64_t named = AppendNames(line, *candidates, first + at - candidate_base);
      if (named >= 0) record = named;
      AppendNames(line, *references, references_by_line && best_index[i] >= 0 ? at : best_index[i]);
    }
    line += '\n';
    if (m_sorted) {
      if (!m_sorted->Add(static_cast<std::uint64_t>(record), line)) return false;
    } else if (!Drain(kChunkBytes)) {
      return false;
    }
  }
  return true;
}

std::int64_t MatchesFileWriter::AppendNames(std::string& line, const CompoundNames& names,
                                            std::int64_t position) {
  line += '\t';
  if (position < 0 || static_cast<std::size_t>(position) >= names.records.size()) {
    line += '\t';  // no reference to name
    return -1;
  }
  const auto at = static_cast<std::size_t>(position);
  line += std::to_string(names.records[at]);
  line += '\t';
  line += names.names[at];
  return static_cast<std::int64_t>(names.records[at]);
}

bool MatchesFileWriter::Commit() {
  if (!Drain(0)) return false;
  if (m_sorted && !m_sorted->WriteTo(m_writer)) return false;
  return m_writer.Commit();
}

std::string MatchesFileWriter::Error() const {
  if (m_sorted && !m_sorted->Error().empty()) return m_sorted->Error();
  return m_writer.Error();
}

}  // namespace tavrin
