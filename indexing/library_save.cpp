#include "indexing/library_save.h"

#include <bit>
#include <new>

#include "indexing/fingerprint_records.h"
#include "indexing/library_writer.h"
#include "library/library_builder.h"
#include "library/library_file.h"
#include "platform/file_io.h"
#include "platform/output_plan.h"

namespace tavrin {

namespace {

Status Refuse(ErrorKind kind, MessageSink& sink, const std::string& file, const std::string& text) {
  sink.Message(file, text);
  return Status::Error(kind, text);
}

}  // namespace

Status SaveLibrary(const LibrarySaveRequest& request, MessageSink& sink) {
  OutputPlan outputs;
  for (const std::string& input : request.inputs) outputs.AddInput(input);
  if (Status added = outputs.Add("PATH", request.output, sink); !added.ok()) return added;
  if (outputs.UsesStandardOutput()) {
    return Refuse(ErrorKind::kRefused, sink, request.output,
                  "a library is saved to a file (with its names file beside it); name a file");
  }
  const std::string path = OutputPath(request.output);
  if (!request.force && IsForeignFile(path)) {
    return Refuse(ErrorKind::kKept, sink, request.output,
                  "exists and is not a library file (it does not begin as a .spa or .ifp file "
                  "does), so it was left as it is. Give force=True to replace it.");
  }
  const std::string names_path = NamesSidecarPath(path);
  if (request.names != nullptr) {
    if (Status added = outputs.Add("PATH.names", names_path, sink); !added.ok()) return added;
    if (!request.force && IsForeignNamesFile(names_path)) {
      return Refuse(ErrorKind::kKept, sink, names_path,
                    "exists and is not a names file (it does not begin as one does), so it was "
                    "left as it is, and so was the library. Move it away, or give force=True "
                    "to replace it.");
    }
  }

  // The compounds as indexing holds them, already in library order.
  FpList records;
  try {
    const std::vector<std::uint32_t> words = LibraryWords(*request.lib, request.role);
    for (std::size_t i = 0; i < static_cast<std::size_t>(request.lib->nCount); ++i) {
      CFp fp;
      for (int w = 0; w < FP_WORDS; ++w) {
        fp.m_words[w] = words[i * FP_WORDS + static_cast<std::size_t>(w)];
        fp.m_nMag += std::popcount(fp.m_words[w]);
      }
      records.push_back(fp);
    }
  } catch (const std::bad_alloc&) {
    return Refuse(ErrorKind::kOutOfMemory, sink, request.output,
                  "not enough memory to write the library");
  }

  AtomicFileWriter out;
  if (!out.Open(path)) {
    return Refuse(ErrorKind::kIo, sink, request.output, "cannot write the library: " + out.Error());
  }
  const LibraryWriteResult written =
      WriteLibrary(records, static_cast<std::uint32_t>(request.lib->nFormat), request.role, out);
  if (!written.status.ok()) {
    out.Abort();
    return Refuse(written.status.kind, sink, request.output,
                  "cannot write the library: " + written.status.message);
  }
  if (!out.Commit()) {
    return Refuse(ErrorKind::kIo, sink, request.output, "cannot write the library: " + out.Error());
  }
  if (request.names != nullptr) {
    if (Status named = WriteNamesSidecar(path, *request.names, request.fingerprint); !named.ok()) {
      return Refuse(ErrorKind::kIo, sink, names_path,
                    "the library was written, its names file not: " + named.message);
    }
  }
  return Status::Ok();
}

}  // namespace tavrin
