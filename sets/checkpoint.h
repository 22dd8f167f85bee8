// A checkpoint folder: the results of finished candidate blocks of one comparison, so that the
// same command run again after a crash, a kill or a power loss computes only the rest.
//
// The folder holds "run", the text identity of the comparison (inputs, their checksums, the
// options that change results), and one "block.NNNNNNNN" file per finished block: a header
// (magic, identity hash, block, first candidate, count), the best values and indices, and an
// XXH3-64 of all of it. Each file is written to a temporary name, flushed and renamed, and the
// folder is flushed after the rename, so a block file is either whole or absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tavrin {

struct BlockResult;

class Checkpoint {
 public:
  // Opens `dir` for the comparison `identity` with `blocks` candidate blocks (of the given
  // first indices and counts): creates it (and its run file) when missing or empty; refuses
  // (kInvalidArgument) a folder of another comparison or one that is not a checkpoint. Finished
  // blocks are read and checked once here; damaged ones count as not done. Temporary files of
  // saves that were killed before their rename are removed.
  Status Open(const std::string& dir, const std::string& identity,
              const std::vector<std::int64_t>& firsts, const std::vector<std::int32_t>& counts);

  bool Done(std::size_t block) const { return block < m_done.size() && m_done[block]; }
  const std::vector<bool>& DoneBlocks() const { return m_done; }
  std::size_t DoneCount() const;
  std::size_t Damaged() const { return m_damaged; }

  Status Save(const BlockResult& result);
  Status Load(std::size_t block, BlockResult& result) const;

  const std::string& Dir() const { return m_dir; }

 private:
  std::string BlockPath(std::size_t block) const;
  bool ReadBlock(std::size_t block, BlockResult* result) const;

  std::string m_dir;
  std::uint64_t m_identity_hash = 0;
  std::vector<std::int64_t> m_firsts;
  std::vector<std::int32_t> m_counts;
  std::vector<bool> m_done;
  std::size_t m_damaged = 0;
};

}  // namespace tavrin
