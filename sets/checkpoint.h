// A checkpoint folder: the results of finished candidate blocks of one comparison or search, so
// that the same command run again after a crash, a kill or a power loss computes only the rest.
//
// The folder holds "run", the text identity of the job (inputs, their checksums, the options
// that change results), and one "block.NNNNNNNN" file per finished block: a header (magic,
// identity hash, block, first candidate, count), the results, and an XXH3-64 of all of it. A
// comparison's results are the best values and indices; a search's are its neighbour rows, in
// pieces as the engine handed them over (a block's rows need not fit in memory), then a zero.
// Each file is written to a temporary name, flushed and renamed, and the folder is flushed
// after the rename, so a block file is either whole or absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "platform/file_io.h"
#include "platform/status.h"

namespace tavrin {

struct BlockResult;
class Checksum;

enum class CheckpointKind { kBestMatch, kNeighbours };

class Checkpoint;

// One search block's rows on their way into the checkpoint, committed whole or not at all.
class NeighbourBlockWriter {
 public:
  NeighbourBlockWriter();
  ~NeighbourBlockWriter();
  NeighbourBlockWriter(const NeighbourBlockWriter&) = delete;
  NeighbourBlockWriter& operator=(const NeighbourBlockWriter&) = delete;

  // The next rows of the block, in candidate order. False (with Error()) when they could not be
  // written; the writer takes nothing more.
  bool Append(const NeighbourBlock& piece);
  // Checks that the rows covered the whole block, then flushes and renames the file into place
  // and marks the block done.
  Status Commit();
  void Abort() { m_file.Abort(); }
  std::string Error() const { return m_file.Error(); }

 private:
  friend class Checkpoint;
  bool Put(const void* data, std::size_t n);

  Checkpoint* m_checkpoint = nullptr;
  std::size_t m_block = 0;
  std::int64_t m_next = 0;  // the first candidate the next piece must start at
  std::int64_t m_end = 0;
  AtomicFileWriter m_file;
  std::unique_ptr<Checksum> m_checksum;
};

class Checkpoint {
 public:
  // Opens `dir` for the comparison `identity` with `blocks` candidate blocks (of the given
  // first indices and counts): creates it (and its run file) when missing or empty; refuses
  // (kInvalidArgument) a folder of another comparison or one that is not a checkpoint. Finished
  // blocks are read and checked once here; damaged ones count as not done. Temporary files of
  // saves that were killed before their rename are removed.
  Status Open(const std::string& dir, const std::string& identity,
              const std::vector<std::int64_t>& firsts, const std::vector<std::int32_t>& counts,
              CheckpointKind kind = CheckpointKind::kBestMatch);

  bool Done(std::size_t block) const { return block < m_done.size() && m_done[block]; }
  const std::vector<bool>& DoneBlocks() const { return m_done; }
  std::size_t DoneCount() const;
  std::size_t Damaged() const { return m_damaged; }

  Status Save(const BlockResult& result);
  Status Load(std::size_t block, BlockResult& result) const;

  // A search's block: its rows go to `writer` as they come.
  Status BeginNeighbours(std::size_t block, NeighbourBlockWriter& writer);
  // Hands a finished search block's rows to `out` in the pieces they were saved in. An error
  // when the file changed since Open (rows may have gone to `out` already) or `out` returned
  // false (kIo, empty message: the caller knows why).
  Status LoadNeighbours(std::size_t block, const NeighbourSink& out) const;

  const std::string& Dir() const { return m_dir; }

 private:
  friend class NeighbourBlockWriter;
  std::string BlockPath(std::size_t block) const;
  bool ReadBlock(std::size_t block, BlockResult* result) const;
  // Reads a search block through, checking it; its pieces go to `out` when there is one.
  // `stopped` tells that `out` returned false.
  bool ReadNeighbours(std::size_t block, const NeighbourSink* out, bool* stopped) const;
  std::string BlockHeader(std::size_t block) const;

  std::string m_dir;
  std::uint64_t m_identity_hash = 0;
  std::vector<std::int64_t> m_firsts;
  std::vector<std::int32_t> m_counts;
  std::vector<bool> m_done;
  std::size_t m_damaged = 0;
  CheckpointKind m_kind = CheckpointKind::kBestMatch;
};

}  // namespace tavrin
