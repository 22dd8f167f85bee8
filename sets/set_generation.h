// How the set indexer replaces a library set without ever damaging the one in place.
//
// A run writes a generation of its own: shards "<set>.g<N>.NNNNN.<spa|ifp>" (and their names
// files) with a number N that no file of the set has yet. They are written in a work folder
// "<set>.g<N>.writing" beside the manifest (the spill goes there too), then moved beside the
// manifest under the same names, none replacing a file; the manifest's rename is the only
// commit, and the files of the set it replaced are removed after it. Until the rename, the old
// manifest names only old files, which nothing touches: a failed or killed run leaves the old
// set whole. The manifest's folder is the real manifest's: a manifest behind a symbolic link
// keeps its shards beside it.
//
// Two runs on one set at once have generations of their own: whichever renames its manifest
// last wins with a whole set, and removes the other's files. A run holds a lock (flock) on its
// work folder while it lives, so a work folder that nobody holds is a killed run's: the next
// run on the set removes it with its generation's files. Before its rename, a run notes in its
// work folder the files of the set it replaces, so that a run killed after the rename has them
// removed too. The rename and every such removal hold a lock on the manifest's folder: each
// sees the manifest that is really there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/status.h"
#include "sets/library_set.h"

namespace tavrin {

// "<set>.g<generation>.writing": where a generation is written before it is placed.
std::string SetWorkFolderName(const std::string& set_path, std::uint64_t generation);

class SetGeneration {
 public:
  SetGeneration() = default;
  // An uncommitted generation is removed: the files it placed and its work folder.
  ~SetGeneration();
  SetGeneration(const SetGeneration&) = delete;
  SetGeneration& operator=(const SetGeneration&) = delete;

  // Resolves the manifest path (links followed), removes what killed runs on this set left,
  // and claims a generation that no file of the set has, with its work folder. On failure the
  // status says why the output cannot be written (kIo).
  Status Claim(const std::string& set_path);

  std::uint64_t Number() const { return m_number; }
  const std::string& ManifestPath() const { return m_manifest; }  // the real one
  const std::string& Folder() const { return m_folder; }          // the real manifest's
  const std::string& WorkFolder() const { return m_work; }
  // The file name of shard `index` of this generation.
  std::string ShardFile(std::size_t index, std::uint32_t format) const;

  // Moves `files` (names in the work folder) beside the manifest, none replacing a file there.
  // Each takes the mode, owner and group of the replaced set's first shard (its names file for
  // a names file), or of the file at the manifest's path when that set has none.
  Status Place(const std::vector<std::string>& files);

  // The commit: under the folder's lock, notes the files of the set being replaced and renames
  // `manifest` into place. From here on `set` is the set at the manifest's path.
  Status Commit(AtomicFileWriter& manifest, const LibrarySet& set);
  // After a commit: removes the replaced set's files that `set` does not name and the work
  // folder, and lets go of the folder's lock.
  void Finish();

 private:
  struct Look {
    bool known = false;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
  };

  void Abandon();

  std::string m_manifest;
  std::string m_folder;
  std::string m_base;  // the real manifest's file name
  std::string m_work;
  std::uint64_t m_number = 0;
  int m_work_lock = -1;    // flock'ed descriptor of the work folder while the run lives
  int m_folder_lock = -1;  // flock'ed descriptor of the folder from the commit to Finish()
  Look m_shard_look;
  Look m_names_look;
  std::vector<std::string> m_placed;    // paths moved beside the manifest
  std::vector<std::string> m_replaced;  // file names of the replaced set, after the commit
  std::vector<std::string> m_new;       // file names of the committed set
  bool m_committed = false;
};

}  // namespace tavrin
