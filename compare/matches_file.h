// The matches file of a comparison: a header line "candidate<TAB>best_reference<TAB>tc", then
// one line per candidate: its global index, the global index of its best reference (-1 when
// there was none) and the best Tc as the shortest text that reads back as the same float
// (0.6, not 0.600000024). With names (SetNames or SetLineNames before Open), four more columns
// follow: candidate_record, candidate_name, reference_record and reference_name (empty when
// there is no reference), the record numbers and names of the two compounds in the inputs they
// were indexed from, and the lines come in the candidates' input order (by candidate_record;
// sorted through OrderedLines, so any number fits). Without names they come in library order,
// the only order known.
// Written through a temporary file and renamed into place by Commit(), so a run that fails or
// is cancelled leaves no partial file and an existing one as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/ordered_lines.h"

namespace tavrin {

class MatchesFileWriter {
 public:
  // Both libraries' names by library position; they must outlive the writer.
  void SetNames(const CompoundNames* candidate, const CompoundNames* reference) {
    m_candidate_names = candidate;
    m_reference_names = reference;
  }
  // The name columns, with the names given to each AppendNamed instead (a set's names are
  // read a block at a time).
  void SetLineNames() { m_line_names = true; }
  // Creates the temporary file and writes the header line.
  bool Open(const std::string& path);
  // The lines of candidates first, first + 1, ... (one per entry of best_tc).
  bool Append(std::int64_t first, const std::vector<float>& best_tc,
              const std::vector<std::int32_t>& best_index);
  // As Append, with the names of these lines: entry i of `candidates` is candidate first + i's,
  // entry i of `references` its best reference's (unused when best_index[i] is -1).
  bool AppendNamed(std::int64_t first, const std::vector<float>& best_tc,
                   const std::vector<std::int32_t>& best_index, const CompoundNames& candidates,
                   const CompoundNames& references);
  bool Commit();
  void Abort() {
    m_sorted.reset();
    m_writer.Abort();
  }
  std::string Error() const;

 private:
  bool Drain(std::size_t keep_below);
  // Candidate line i is named by candidates[first + i - candidate_base]; its reference by
  // references[best_index[i]], or by references[i] when `references_by_line`.
  bool AppendLines(std::int64_t first, const std::vector<float>& best_tc,
                   const std::vector<std::int32_t>& best_index, const CompoundNames* candidates,
                   std::int64_t candidate_base, const CompoundNames* references,
                   bool references_by_line);
  // Appends the two name columns of `position`; its record number, or -1 when it has none.
  std::int64_t AppendNames(std::string& line, const CompoundNames& names, std::int64_t position);
  AtomicFileWriter m_writer;
  std::optional<OrderedLines> m_sorted;  // with names: lines by candidate record
  std::string m_line;
  std::string m_chunk;
  const CompoundNames* m_candidate_names = nullptr;
  const CompoundNames* m_reference_names = nullptr;
  bool m_line_names = false;
};

}  // namespace tavrin
