/*
 * Builds in-memory fingerprint libraries for the engine tests in one of two ways. RawCompound rows
 * can be written straight into a zeroed matrix in the reference or candidate layout, so the rows
 * may hold anything. Alternatively, bitsets are packed into 32-bit words and passed to
 * BuildLibraryFromWords. The random and related generators draw every value from the caller's
 * mt19937, so a fixed seed always yields the same libraries. RelatedFingerprints finishes with
 * SortByMagnitude, which gives generated libraries the bit-count order that the tests feed to both
 * builders.
 */
#include "tests/engine/library_builder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "library/library_builder.h"

namespace tavrin::test {

RawCompound ToRaw(const Fingerprint& fp, std::uint32_t format) {
  RawCompound raw;
  // The magnitude is the bit count in both formats and is fixed here, so later edits to the
  // entries, such as reversing them, leave it unchanged.
  raw.magnitude = static_cast<std::int32_t>(fp.count());
  if (format == SPA_MAGIC) {
    // Sparse rows get one entry per set bit in ascending bit order; bits 5, 40 and 900 give the
    // entries {5, 40, 900}.
    for (int k = 0; k < FP_BITS; ++k) {
      if (fp[static_cast<std::size_t>(k)]) raw.entries.push_back(k);
    }
  } else {
    // Compressed rows get FP_WORDS zeroed words, and bit k goes to word k/32 at bit k%32; bit 70,
    // for example, lands in word 2 at bit 6.
    raw.entries.assign(FP_WORDS, 0);
    for (int k = 0; k < FP_BITS; ++k) {
      if (fp[static_cast<std::size_t>(k)]) {
        auto& word = raw.entries[static_cast<std::size_t>(k / 32)];
        // The OR is done on unsigned values and then cast back, so setting bit 31 turns the stored
        // int32 negative but keeps the same bit pattern.
        word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) | (1u << (k % 32)));
      }
    }
  }
  return raw;
}

std::vector<RawCompound> ToRaw(const std::vector<Fingerprint>& fps, std::uint32_t format) {
  std::vector<RawCompound> out;
  out.reserve(fps.size());
  for (const Fingerprint& fp : fps) out.push_back(ToRaw(fp, format));
  return out;
}

std::vector<std::int32_t> Row(const RawCompound& compound, std::int32_t dim) {
  // A negative dim gives an empty row. Entries past dim are dropped and missing ones stay 0, so
  // entries {4, 9} at dim 3 give {4, 9, 0}.
  std::vector<std::int32_t> row(static_cast<std::size_t>(std::max(dim, 0)), 0);
  for (std::size_t s = 0; s < row.size() && s < compound.entries.size(); ++s) {
    row[s] = compound.entries[s];
  }
  return row;
}

FingerprintLibrary BuildLibrary(const std::vector<RawCompound>& compounds, std::uint32_t format,
                                LibraryRole role, std::int32_t dim) {
  // By default a compressed library always has FP_WORDS slots. A sparse one is as wide as its
  // longest entry list, so a library of only empty compounds gets dim 0.
  if (dim < 0) {
    dim = FP_WORDS;
    if (format == SPA_MAGIC) {
      dim = 0;
      for (const RawCompound& c : compounds) {
        dim = std::max(dim, static_cast<std::int32_t>(c.entries.size()));
      }
    }
  }
  FingerprintLibrary lib;
  lib.nFormat = static_cast<std::int32_t>(format);
  // The loops below read nCount, nPaddedCount and nPaddedDim, which are only meaningful after this
  // call.
  SetLibraryShape(lib, role, static_cast<std::int32_t>(compounds.size()), dim);
  const bool reference = role == ROLE_REFERENCE;
  // Both arrays start zeroed, so padded slots past nCount and row tails past a compound's entries
  // read as 0. A null allocation becomes bad_alloc.
  lib.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount));
  lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries());
  if (!lib.pMagArray || !lib.pMatrix) throw std::bad_alloc();
  for (std::int32_t i = 0; i < lib.nCount; ++i) {
    const RawCompound& c = compounds[static_cast<std::size_t>(i)];
    lib.pMagArray[i] = c.magnitude;
    const std::vector<std::int32_t> row = Row(c, dim);
    for (std::int32_t s = 0; s < dim; ++s) {
      // Reference matrices are slot-major and candidate matrices compound-major. With nPaddedCount
      // 64, slot 2 of reference compound 3 sits at 2*64+3 = 131.
      const std::size_t at = reference ? static_cast<std::size_t>(s) * lib.nPaddedCount + i
                                       : static_cast<std::size_t>(i) * lib.nPaddedDim + s;
      lib.pMatrix[at] = row[static_cast<std::size_t>(s)];
    }
  }
  return lib;
}

FingerprintLibrary BuildLibrary(const std::vector<Fingerprint>& fps, std::uint32_t format,
                                LibraryRole role) {
  // Bits are packed the same way as in the compressed ToRaw. The product builder then does the
  // layout and validation, and a failing status is rethrown with its message.
  std::vector<std::uint32_t> words(fps.size() * FP_WORDS, 0);
  for (std::size_t i = 0; i < fps.size(); ++i) {
    for (std::size_t k = 0; k < FP_BITS; ++k) {
      if (fps[i][k]) words[i * FP_WORDS + k / 32] |= 1u << (k % 32);
    }
  }
  LibraryBuildResult built = BuildLibraryFromWords(words, format, role);
  if (!built.status.ok()) throw std::runtime_error(built.status.message);
  return std::move(built.library);
}

std::vector<Fingerprint> RandomFingerprints(std::size_t count, double density, std::mt19937& rng) {
  // Every bit is drawn independently, so density 0 gives empty fingerprints and density 1 gives
  // full ones.
  std::bernoulli_distribution bit(density);
  std::vector<Fingerprint> fps(count);
  for (Fingerprint& fp : fps) {
    for (std::size_t k = 0; k < FP_BITS; ++k) fp[k] = bit(rng);
  }
  return fps;
}

std::vector<Fingerprint> RelatedFingerprints(std::size_t count, std::size_t families,
                                             std::mt19937& rng) {
  std::uniform_real_distribution<double> density(0.05, 0.35);
  std::vector<Fingerprint> prototypes;
  // At least one prototype is made even when families is 0, so pick's range 0..size-1 stays valid.
  for (std::size_t f = 0; f < std::max<std::size_t>(families, 1); ++f) {
    prototypes.push_back(RandomFingerprints(1, density(rng), rng)[0]);
  }
  std::uniform_int_distribution<std::size_t> pick(0, prototypes.size() - 1);
  std::uniform_int_distribution<int> flips(0, 12);
  std::uniform_int_distribution<std::size_t> position(0, FP_BITS - 1);
  std::uniform_int_distribution<int> kind(0, 99);
  std::vector<Fingerprint> fps;
  fps.reserve(count);
  while (fps.size() < count) {
    // kind is 0..99. Values 0-1 (2%) give an empty compound, and 2-14 (13%) copy an earlier member
    // once one exists. Everything else is a prototype with 0 to 12 random flips, and a position
    // drawn twice flips back.
    const int k = kind(rng);
    if (k < 2) {
      fps.emplace_back();  // an empty compound
    } else if (k < 15 && !fps.empty()) {
      fps.push_back(fps[std::uniform_int_distribution<std::size_t>(0, fps.size() - 1)(rng)]);
    } else {
      Fingerprint fp = prototypes[pick(rng)];
      for (int n = flips(rng); n > 0; --n) fp.flip(position(rng));
      fps.push_back(fp);
    }
  }
  // After the sort, empty compounds come first and duplicates sit next to the other compounds of
  // the same magnitude.
  SortByMagnitude(fps);
  return fps;
}

void SortByMagnitude(std::vector<Fingerprint>& fps) {
  // A stable sort keeps equal-count fingerprints in their input order, so the result depends only
  // on that order and the counts.
  std::stable_sort(fps.begin(), fps.end(), [](const Fingerprint& x, const Fingerprint& y) {
    return x.count() < y.count();
  });
}

}  // namespace tavrin::test
