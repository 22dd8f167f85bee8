// Both indexers end to end: any text in, a library file out, in both roles. The loader must
// accept every file an indexer writes (and only in the role it was written for), and the
// library must hold the text's records in library order: ascending magnitude, ties in text
// order, as set-bit positions (.spa) or packed words (.ifp). The write stage into memory must
// give the file's bytes, and the in-memory builder the loaded library.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/loaded_library_check.h"
#include "indexing/indexer.h"
#include "library/library_builder.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "platform/messages.h"

namespace {

using namespace tavrin;

// Row entries of one record as the file stores them.
std::vector<std::int32_t> Entries(const CFp& fp, std::uint32_t magic) {
  std::vector<std::int32_t> out;
  if (magic == IFP_MAGIC) {
    for (std::uint32_t w : fp.m_words) out.push_back(static_cast<std::int32_t>(w));
    return out;
  }
  for (int k = 0; k < FP_BITS; ++k) {
    if (fp.m_words[k / 32] >> (k % 32) & 1u) out.push_back(k);
  }
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The records in library order, from the reader (checked on its own by its fuzz target).
  std::vector<CFp> records;
  FpList ordered;
  std::vector<std::uint32_t> words;  // in text order
  {
    MemoryByteSource source(text);
    std::atomic<std::int32_t> progress{0};
    const UnityReadResult read = ReadUnityFingerprints(source, progress);
    for (std::size_t i = 0; i < read.records.size(); ++i) {
      records.push_back(read.records[i]);
      ordered.push_back(read.records[i]);
      words.insert(words.end(), read.records[i].m_words, read.records[i].m_words + FP_WORDS);
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const CFp& a, const CFp& b) { return a.m_nMag < b.m_nMag; });
    FUZZ_CHECK(PutInLibraryOrder(ordered).ok());
  }
  const auto count = static_cast<std::int32_t>(records.size());
  const std::string input_name = "input.txt";

  for (std::uint32_t magic : {SPA_MAGIC, IFP_MAGIC}) {
    for (LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
      const bool reference = role == ROLE_REFERENCE;
      const std::string path = (fuzz::ScratchFolder() / "library").string();
      MemoryByteSource source(text);
      std::atomic<std::int32_t> progress{0};
      CollectingSink sink;
      const IndexResult indexed =
          IndexUnitySource(magic, progress, role, source, input_name, path, sink);
      FUZZ_CHECK(indexed.ok());
      FUZZ_CHECK(indexed.nCount == count);
      FUZZ_CHECK(indexed.bytes_read == text.size());
      for (const UserMessage& m : sink.Messages()) FUZZ_CHECK(m.file == input_name);

      std::int32_t dim = FP_WORDS;
      if (magic == SPA_MAGIC) dim = count == 0 ? 0 : records.back().m_nMag;
      FUZZ_CHECK(indexed.nDim == dim);

      const std::string file = ReadWhole(path);
      FUZZ_CHECK(static_cast<std::int64_t>(file.size()) == ExpectedLibraryFileLength(count, dim));
      FUZZ_CHECK(fuzz::FileHeader(file).fields.bReference == (reference ? 1 : 0));
      MemoryByteSink memory;
      FUZZ_CHECK(WriteLibrary(ordered, magic, role, memory).status.ok());
      FUZZ_CHECK(memory.Bytes() == file);
      for (std::int32_t j = 0; j < count; ++j) {
        const CFp& fp = records[static_cast<std::size_t>(j)];
        FUZZ_CHECK(fuzz::FileWord(file, static_cast<std::size_t>(j)) == fp.m_nMag);
        const std::vector<std::int32_t> row = Entries(fp, magic);
        for (std::int32_t s = 0; s < dim; ++s) {
          const std::size_t at = reference ? static_cast<std::size_t>(s) * count + j
                                           : static_cast<std::size_t>(j) * dim + s;
          const std::int32_t want =
              static_cast<std::size_t>(s) < row.size() ? row[static_cast<std::size_t>(s)] : 0;
          FUZZ_CHECK(fuzz::FileWord(file, count + at) == want);
        }
      }

      FingerprintLibrary lib;
      CollectingSink load_sink;
      FUZZ_CHECK(LoadFingerprintLibrary(path, magic, role, lib, load_sink) == LoadOutcome::kLoaded);
      fuzz::CheckLoadedFromFile(lib, role, magic, file);
      LibraryBuildOptions build_options;
      build_options.order = CompoundOrder::kByMagnitude;
      const LibraryBuildResult built = BuildLibraryFromWords(words, magic, role, build_options);
      FUZZ_CHECK(built.status.ok());
      fuzz::CheckLoadedFromFile(built.library, role, magic, file);

      const LibraryRole other = reference ? ROLE_CANDIDATE : ROLE_REFERENCE;
      FingerprintLibrary wrong;
      FUZZ_CHECK(LoadFingerprintLibrary(path, magic, other, wrong, load_sink) ==
                 LoadOutcome::kRejected);
    }
  }
  return 0;
}
