// The matches file of a comparison: a header line "candidate<TAB>best_reference<TAB>tc", then
// one line per candidate in order: its global index, the global index of its best reference
// (-1 when there was none) and the best Tc printed with %.9g, which reads back as the same float.
// Written through a temporary file and renamed into place by Commit(), so a run that fails or
// is cancelled leaves no partial file and an existing one as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace tavrin {

class MatchesFileWriter {
 public:
  // Creates the temporary file and writes the header line.
  bool Open(const std::string& path);
  // The lines of candidates first, first + 1, ... (one per entry of best_tc).
  bool Append(std::int64_t first, const std::vector<float>& best_tc,
              const std::vector<std::int32_t>& best_index);
  bool Commit();
  void Abort() { m_writer.Abort(); }
  std::string Error() const { return m_writer.Error(); }

 private:
  bool Drain(std::size_t keep_below);
  AtomicFileWriter m_writer;
  std::string m_chunk;
};

}  // namespace tavrin
