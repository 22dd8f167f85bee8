// Loader: any bytes as a library file, loaded with both magics in both roles. The outcome
// must follow from the header and the rules the contents must keep, a loaded library must
// hold exactly the file's words in its role's layout with zero padding, and a rejected one
// must be cleared with a message.
//
// Input: one byte of options, then the file. The options may repair the header (magic, kind,
// counts that fit the length) so that most runs get past the checks to the arrays.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/loaded_library_check.h"
#include "library/library_file.h"
#include "library/loader.h"
#include "platform/messages.h"

namespace {

using namespace tavrin;

void PutHeader(std::string& file, const LibraryFileHeader& header) {
  const auto bytes = EncodeLibraryHeader(header);
  std::memcpy(file.data(), bytes.data(), bytes.size());
}

// Gives the header counts that match the payload: nCount a divisor of the payload's words no
// larger than the header's low bits, nDim the rest.
void FitCounts(std::string& file, LibraryFileHeader& header) {
  const std::size_t words = (file.size() - kHeaderBytes) / 4;
  file.resize(kHeaderBytes + 4 * words);
  if (words == 0) {
    header.nCount = 0;  // any nDim fits no compounds
    return;
  }
  std::size_t d = std::min<std::size_t>(static_cast<std::uint32_t>(header.nCount) & 0x3F, words);
  while (d > 1 && words % d != 0) --d;
  d = std::max<std::size_t>(d, 1);
  header.nCount = static_cast<std::int32_t>(d);
  header.nDim = static_cast<std::int32_t>(words / d - 1);
}

// Whether a file whose header and length are right holds what an indexer writes, worked out
// from the file's bytes: a .ifp row of 31 words whose bits the magnitude counts, a .spa row of
// at most 992 entries whose first `magnitude` are ascending positions within 0..991.
bool KeepsTheIndexersRules(std::string_view file, std::uint32_t magic, bool reference,
                           std::int32_t count, std::int32_t dim) {
  if (magic == IFP_MAGIC ? dim != FP_WORDS : dim > FP_BITS) return false;
  const auto entry = [&](std::int32_t j, std::int32_t s) {
    const std::size_t at =
        reference ? static_cast<std::size_t>(s) * count + j : static_cast<std::size_t>(j) * dim + s;
    return fuzz::FileWord(file, static_cast<std::size_t>(count) + at);
  };
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t mag = fuzz::FileWord(file, static_cast<std::size_t>(j));
    if (mag < 0 || mag > FP_BITS) return false;
    if (magic == IFP_MAGIC) {
      int bits = 0;
      for (std::int32_t w = 0; w < dim; ++w)
        bits += __builtin_popcount(static_cast<std::uint32_t>(entry(j, w)));
      if (bits != mag) return false;
    } else {
      if (mag > dim) return false;
      std::int32_t previous = -1;
      for (std::int32_t s = 0; s < mag; ++s) {
        if (entry(j, s) <= previous || entry(j, s) >= FP_BITS) return false;
        previous = entry(j, s);
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if (file.size() >= static_cast<std::size_t>(kHeaderBytes)) {
    LibraryFileHeader header = fuzz::FileHeader(file).fields;
    if (options & 0x01) FitCounts(file, header);
    if (options & 0x02) header.nMagic = (options & 0x04) ? SPA_MAGIC : IFP_MAGIC;
    if (options & 0x08) header.bReference = (options & 0x10) ? 1 : 0;
    PutHeader(file, header);
  }
  const std::string path = (fuzz::ScratchFolder() / "library").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    FUZZ_CHECK(out.good());
  }

  // What the outcome must be, worked out from the file's bytes directly.
  std::uint32_t file_magic = 0;
  std::int32_t count = 0;
  std::int32_t dim = 0;
  if (file.size() >= 4) std::memcpy(&file_magic, file.data(), 4);
  const bool has_header = file.size() >= static_cast<std::size_t>(kHeaderBytes);
  if (has_header) {
    std::memcpy(&count, file.data() + 5, 4);
    std::memcpy(&dim, file.data() + 9, 4);
  }
  const bool length_ok =
      has_header && ExpectedLibraryFileLength(count, dim) == static_cast<std::int64_t>(file.size());

  for (std::uint32_t magic : {SPA_MAGIC, IFP_MAGIC}) {
    for (LibraryRole role : {ROLE_REFERENCE, ROLE_CANDIDATE}) {
      const bool kind_ok = file.size() >= 5 &&
                           static_cast<std::uint8_t>(file[4]) == (role == ROLE_REFERENCE ? 1 : 0);
      const bool loads = file.size() >= 4 && file_magic == magic && kind_ok && length_ok &&
                         KeepsTheIndexersRules(file, magic, role == ROLE_REFERENCE, count, dim);
      FingerprintLibrary lib;
      CollectingSink sink;
      LoadOptions load_options;
      load_options.threads = 1;
      const LoadOutcome outcome =
          LoadFingerprintLibrary(path, magic, role, lib, sink, load_options);
      if (loads) {
        FUZZ_CHECK(outcome == LoadOutcome::kLoaded);
        FUZZ_CHECK(sink.Messages().empty());
        fuzz::CheckLoadedFromFile(lib, role, magic, file);
      } else {
        FUZZ_CHECK(outcome == LoadOutcome::kRejected);
        FUZZ_CHECK(!sink.Messages().empty());
        for (const UserMessage& m : sink.Messages()) FUZZ_CHECK(m.file == path);
        fuzz::CheckCleared(lib);
      }
    }
  }
  return 0;
}
