// Loader: any bytes as a library file, loaded with both magics in both roles. The outcome
// must follow from the header alone, a loaded library must hold exactly the file's words in
// its role's layout with zero padding, and a rejected one must be cleared with a message.
//
// Input: one byte of options, then the file. The options may repair the header (magic, kind,
// counts that fit the length) so that most runs get past the checks to the arrays.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/library_check.h"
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
      const bool loads = file.size() >= 4 && file_magic == magic && kind_ok && length_ok;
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
