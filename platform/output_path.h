// Where an output path really leads. Every writer of the program resolves its path here first,
// so that a symbolic link is followed instead of replaced, and a device, a FIFO or one of the
// process's own descriptors (/dev/stdout, /proc/self/fd/N) is written directly instead of
// being renamed over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrin {

enum class OutputKind {
  kNewFile,      // nothing there yet: a new regular file will be made
  kRegularFile,  // an existing regular file, replaced through a temporary file beside it
  kStream,       // a character device or a FIFO, opened and written in place
  kDescriptor,   // a descriptor this process already has open (1 for standard output)
};

struct OutputTarget {
  OutputKind kind = OutputKind::kNewFile;
  // The real file: every symbolic link followed, its folder absolute and free of links.
  // Empty for kDescriptor.
  std::string path;
  int descriptor = -1;  // kDescriptor only
  // What is there now (all but kNewFile).
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  // A file that a rename replaces, so a second output or an input there would be lost.
  bool IsFile() const { return kind == OutputKind::kNewFile || kind == OutputKind::kRegularFile; }
};

struct OutputResolution {
  bool ok = false;
  OutputTarget target;
  std::string error;  // why the path cannot take an output, when !ok
};

// Follows `path` to the file an output written there would land in. Refused, with the reason: an
// empty path, a path ending in '/', a directory, a block device, a socket, a folder that does
// not exist ("No such file or directory") and a loop of links. A dangling link leads to the new
// file its target names.
OutputResolution ResolveOutputPath(const std::string& path);

// Whether an output at `output` would land on the existing file `other` (an input, or another
// output that exists): the same device and inode. When either does not exist yet, whether both
// resolve to the same place. Streams and descriptors are compared by what they are open on.
bool SameTarget(const OutputTarget& output, const OutputTarget& other);

// The identity of the file behind one of our descriptors (standard output: 1); exists is
// false when the descriptor is not open.
OutputTarget DescriptorTarget(int descriptor);

// The temporary name used beside `target_path` while it is written: at most the first 64
// bytes of its name (cut at a character boundary), ".tavrin-" and six random characters, so
// that an output name of any length works and a file left by a killed run can be found with
// `find DIR -name '*.tavrin-??????'`.
std::string TemporaryNamePrefix(const std::string& target_path);

}  // namespace tavrin
