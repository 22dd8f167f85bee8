// The TSV of a search: a header line "candidate_record candidate_name rank reference_record
// reference_name tc" (tab-separated), then one row per kept pair, rows in candidate input order
// (the candidates' record numbers), each candidate's rows by rank from 1. Tc is the shortest
// text that reads back as the same float. Without names, records are library positions and
// names are empty.
//
// Candidates arrive in library order (ascending magnitude), which is not input order. When the
// records arrive ascending the rows stream straight out; otherwise they are held and sorted in
// memory up to a bound, and beyond it sorted runs are spilled to temporary files beside the
// output and merged at the end. The output goes through a temporary file renamed into place by
// Commit(), so a failed or cancelled run leaves an existing output as it was (standard output
// and other streams are written as rows come and cannot be taken back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/ordered_lines.h"

namespace tavrin {

inline constexpr const char* kSearchTableHeader =
    "candidate_record\tcandidate_name\trank\treference_record\treference_name\ttc\n";

class NeighbourTableWriter {
 public:
  NeighbourTableWriter();
  ~NeighbourTableWriter();
  NeighbourTableWriter(const NeighbourTableWriter&) = delete;
  NeighbourTableWriter& operator=(const NeighbourTableWriter&) = delete;

  // Before Open(). Names by global library position (both must outlive the writer), or null
  // for none (records are then the positions); rows need sorting only when the candidates'
  // records do not ascend in library order. `sort_bytes`: what rows held for sorting may take
  // before a run is spilled.
  void SetNames(const CompoundNames* candidate, const CompoundNames* reference);
  void SetSortMemory(std::uint64_t sort_bytes) { m_sort_bytes = sort_bytes; }

  // Creates the temporary output (or opens the stream) and writes the header.
  bool Open(const std::string& path);
  // One block of candidates' neighbours, blocks in candidate order.
  bool Append(const NeighbourBlock& block);
  // Everything appended: merges the runs, flushes and renames into place.
  bool Commit();
  // Drops the temporary output and the runs; an existing output stays as it was.
  void Abort();
  std::string Error() const { return m_error; }

  std::uint64_t Rows() const { return m_rows; }
  std::size_t SpilledRuns() const { return m_sorted ? m_sorted->RunsMade() : 0; }

 private:
  bool NeedsSorting() const { return !m_in_order; }
  bool Fail(const std::string& error);
  bool Drain(std::size_t keep_below);

  AtomicFileWriter m_out;
  std::string m_chunk;  // rows on their way out
  const CompoundNames* m_candidate_names = nullptr;
  const CompoundNames* m_reference_names = nullptr;
  bool m_in_order = true;
  std::uint64_t m_sort_bytes = std::uint64_t{1} << 30;
  std::optional<OrderedLines> m_sorted;  // each candidate's rows by its record
  std::uint64_t m_rows = 0;
  std::string m_error;
  bool m_failed = false;
};

}  // namespace tavrin
