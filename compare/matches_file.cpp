#include "compare/matches_file.h"

#include <cinttypes>
#include <cstdio>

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
  return m_writer.Open(path);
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
  char line[64];
  for (std::size_t i = 0; i < best_tc.size(); ++i) {
    std::snprintf(line, sizeof line, "%" PRId64 "\t%" PRId32 "\t%.9g",
                  first + static_cast<std::int64_t>(i), best_index[i],
                  static_cast<double>(best_tc[i]));
    m_chunk += line;
    if (candidates != nullptr && references != nullptr) {
      const auto at = static_cast<std::int64_t>(i);
      AppendNames(*candidates, first + at - candidate_base);
      AppendNames(*references, references_by_line && best_index[i] >= 0 ? at : best_index[i]);
    }
    m_chunk += '\n';
    if (!Drain(kChunkBytes)) return false;
  }
  return true;
}

void MatchesFileWriter::AppendNames(const CompoundNames& names, std::int64_t position) {
  m_chunk += '\t';
  if (position < 0 || static_cast<std::size_t>(position) >= names.records.size()) {
    m_chunk += '\t';  // no reference to name
    return;
  }
  const auto at = static_cast<std::size_t>(position);
  m_chunk += std::to_string(names.records[at]);
  m_chunk += '\t';
  m_chunk += names.names[at];
}

bool MatchesFileWriter::Commit() {
  return Drain(0) && m_writer.Commit();
}

}  // namespace tavrin
