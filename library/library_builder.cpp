#include "library/library_builder.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string>
#include <utility>

#include "library/library_file.h"
#include "library/library_matrix.h"
#include "library/library_order.h"

namespace tavrin {

namespace {

LibraryBuildResult Failed(ErrorKind kind, std::string message) {
  LibraryBuildResult result;
  result.status = Status::Error(kind, std::move(message));
  return result;
}

LibraryBuildResult OutOfMemory(std::size_t count) {
  return Failed(ErrorKind::kOutOfMemory,
                "not enough memory to build a library of " + std::to_string(count) + " compounds");
}

std::string CompoundText(std::size_t i) {
  return "compound " + std::to_string(i) + ": ";
}

// `count` compounds of 31 packed words each, compound i at words + 31 i.
LibraryBuildResult Build(const std::uint32_t* words, std::size_t count, std::uint32_t format,
                         LibraryRole role, const LibraryBuildOptions& options) {
  if (format != SPA_MAGIC && format != IFP_MAGIC) {
    return Failed(ErrorKind::kInvalidArgument, "unknown library format " + std::to_string(format));
  }
  // A library holds no more than a file of its format could, so that whatever is built here
  // is also what indexing and loading the same fingerprints would give.
  if (count > static_cast<std::size_t>(MaxCompoundsBelow(kMaxLibraryFileBytes, format))) {
    return Failed(ErrorKind::kInvalidArgument,
                  std::to_string(count) +
                      " compounds are more than a library of this format "
                      "can hold (" +
                      std::to_string(MaxCompoundsBelow(kMaxLibraryFileBytes, format)) + ")");
  }
  LibraryBuildResult result;
  try {
    std::vector<std::int32_t> mags(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t set = 0;
      for (int w = 0; w < FP_WORDS; ++w) set += std::popcount(words[i * FP_WORDS + w]);
      mags[i] = set;
    }
    if (options.order == CompoundOrder::kByMagnitude) {
      result.order = StableMagnitudeOrder(count, [&](std::size_t i) { return mags[i]; });
    }
    const auto input_index = [&](std::size_t j) {
      return result.order.empty() ? j : static_cast<std::size_t>(result.order[j]);
    };
    const auto words_of = [&](std::size_t j) { return words + input_index(j) * FP_WORDS; };

    std::int32_t dim = FP_WORDS;
    if (format == SPA_MAGIC) dim = count == 0 ? 0 : *std::max_element(mags.begin(), mags.end());
    const auto n_count = static_cast<std::int32_t>(count);
    const std::int64_t file_bytes = ExpectedLibraryFileLength(n_count, dim);
    if (static_cast<std::uint64_t>(file_bytes) > kMaxLibraryFileBytes) {
      return Failed(ErrorKind::kInvalidArgument,
                    "the library would need a file of " + std::to_string(file_bytes) +
                        " bytes, but a library file must stay below 4 GiB");
    }

    FingerprintLibrary& lib = result.library;
    SetLibraryShape(lib, role, n_count, dim);
    lib.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount));
    lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries());
    if (!lib.pMagArray || !lib.pMatrix) return OutOfMemory(count);
    for (std::size_t j = 0; j < count; ++j) lib.pMagArray[j] = mags[input_index(j)];
    if (role == ROLE_REFERENCE) {
      DimensionRowEncoder encoder(format, count, lib.pMagArray.get(), words_of);
      encoder.Rows(words_of, 0, static_cast<std::size_t>(dim), lib.pMatrix.get(),
                   static_cast<std::size_t>(lib.nPaddedCount));
    } else {
      EncodeCompoundRows(format, words_of, 0, count, static_cast<std::size_t>(dim),
                         lib.pMatrix.get(), static_cast<std::size_t>(lib.nPaddedDim));
    }
    lib.nFormat = static_cast<std::int32_t>(format);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(count);
  }
  return result;
}

// `n` values of an input that holds `per` values a compound: whole compounds, or why not.
std::string NotWhole(std::size_t n, int per, const char* values) {
  if (n % static_cast<std::size_t>(per) == 0) return {};
  return std::to_string(n) + " " + values + " are not whole fingerprints of " +
         std::to_string(per) + " " + values;
}

// Packs compound i into its 31 zeroed words with pack(i, words), which returns why the
// compound is malformed or "", then builds from the words.
template <class Pack>
LibraryBuildResult PackAndBuild(std::size_t count, std::uint32_t format, LibraryRole role,
                                const LibraryBuildOptions& options, Pack pack) {
  std::vector<std::uint32_t> words;
  try {
    words.assign(count * FP_WORDS, 0);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string error = pack(i, words.data() + i * FP_WORDS);
    if (!error.empty()) return Failed(ErrorKind::kInvalidArgument, CompoundText(i) + error);
  }
  return Build(words.data(), count, format, role, options);
}

}  // namespace

LibraryBuildResult BuildLibraryFromWords(std::span<const std::uint32_t> words, std::uint32_t format,
                                         LibraryRole role, const LibraryBuildOptions& options) {
  if (const std::string error = NotWhole(words.size(), FP_WORDS, "words"); !error.empty()) {
    return Failed(ErrorKind::kInvalidArgument, error);
  }
  return Build(words.data(), words.size() / FP_WORDS, format, role, options);
}

LibraryBuildResult BuildLibraryFromBits(std::span<const std::uint8_t> bits, std::uint32_t format,
                                        LibraryRole role, const LibraryBuildOptions& options) {
  if (const std::string error = NotWhole(bits.size(), FP_BITS, "bits"); !error.empty()) {
    return Failed(ErrorKind::kInvalidArgument, error);
  }
  return PackAndBuild(bits.size() / FP_BITS, format, role, options,
                      [&](std::size_t i, std::uint32_t* words) -> std::string {
                        const std::uint8_t* in = bits.data() + i * FP_BITS;
                        for (std::size_t k = 0; k < FP_BITS; ++k) {
                          if (in[k] > 1) {
                            return "bit " + std::to_string(k) + " is " + std::to_string(in[k]) +
                                   "; a bit must be 0 or 1";
                          }
                          words[k / 32] |= std::uint32_t{in[k]} << (k % 32);
                        }
                        return {};
                      });
}

LibraryBuildResult BuildLibraryFromPositions(std::span<const std::int64_t> offsets,
                                             std::span<const std::int32_t> positions,
                                             std::uint32_t format, LibraryRole role,
                                             const LibraryBuildOptions& options) {
  const std::size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  // Every range is checked before any is read.
  for (std::size_t i = 0; i < count; ++i) {
    if (offsets[i] < 0 || offsets[i] > offsets[i + 1] ||
        offsets[i + 1] > static_cast<std::int64_t>(positions.size())) {
      return Failed(ErrorKind::kInvalidArgument,
                    CompoundText(i) + "its positions [" + std::to_string(offsets[i]) + ", " +
                        std::to_string(offsets[i + 1]) + ") are not a range within the " +
                        std::to_string(positions.size()) + " positions given");
    }
  }
  return PackAndBuild(count, format, role, options,
                      [&](std::size_t i, std::uint32_t* words) -> std::string {
                        const auto first = static_cast<std::size_t>(offsets[i]);
                        const auto last = static_cast<std::size_t>(offsets[i + 1]);
                        for (const std::int32_t k : positions.subspan(first, last - first)) {
                          if (k < 0 || k >= FP_BITS) {
                            return "bit number " + std::to_string(k) + " is outside 0.." +
                                   std::to_string(FP_BITS - 1);
                          }
                          words[k / 32] |= std::uint32_t{1} << (k % 32);
                        }
                        return {};
                      });
}

std::vector<std::uint32_t> LibraryWords(const FingerprintLibrary& lib, LibraryRole role) {
  const auto count = static_cast<std::size_t>(std::max(lib.nCount, 0));
  std::vector<std::uint32_t> words(count * FP_WORDS, 0);
  const bool reference = role == ROLE_REFERENCE;
  const bool packed = lib.nFormat == static_cast<std::int32_t>(IFP_MAGIC);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t* row = words.data() + i * FP_WORDS;
    const std::int32_t entries = packed ? std::min(lib.nDim, FP_WORDS) : lib.pMagArray[i];
    for (std::int32_t s = 0; s < entries; ++s) {
      const std::int32_t value =
          reference ? lib.pMatrix[static_cast<std::size_t>(s) * lib.nPaddedCount + i]
                    : lib.pMatrix[i * static_cast<std::size_t>(lib.nPaddedDim) + s];
      if (packed) {
        row[s] = static_cast<std::uint32_t>(value);
      } else {
        row[value / 32] |= std::uint32_t{1} << (value % 32);
      }
    }
  }
  return words;
}

LibraryBuildResult TransposeLibrary(const FingerprintLibrary& lib, LibraryRole from) {
  const std::vector<std::uint32_t> words = LibraryWords(lib, from);
  LibraryBuildResult built =
      BuildLibraryFromWords(words, static_cast<std::uint32_t>(lib.nFormat),
                            from == ROLE_REFERENCE ? ROLE_CANDIDATE : ROLE_REFERENCE);
  if (built.status.ok()) built.library.content_hash = lib.content_hash;
  return built;
}

}  // namespace tavrin
