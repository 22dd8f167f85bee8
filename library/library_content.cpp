#include "library/library_content.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

#include "platform/parallel.h"

namespace tavrin {

namespace {

// Compounds checked together in a dimension-major (reference) library: their running state
// stays in cache while the rows stream past.
constexpr std::int32_t kTile = 2048;
// Below this many matrix words a second thread costs more than it saves.
constexpr std::uint64_t kParallelMinWords = std::uint64_t{1} << 20;

// One odd 64-bit multiplier per entry number: a compound's words are summed with them, so
// the sum can be formed in any order (row by row in a reference, along the row in a
// candidate) and gives the same value.
const std::array<std::uint64_t, FP_BITS + 1>& EntryKeys() {
  static const auto keys = [] {
    std::array<std::uint64_t, FP_BITS + 1> k{};
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (auto& key : k) {
      x += 0x9E3779B97F4A7C15ull;  // splitmix64
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      key = (z ^ (z >> 31)) | 1;
    }
    return k;
  }();
  return keys;
}

std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A compound's share of the library hash: its index, magnitude and summed entries mixed.
std::uint64_t CompoundHash(std::int64_t index, std::int32_t magnitude, std::uint64_t entries) {
  return Mix(entries ^ Mix(static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull +
                           static_cast<std::uint32_t>(magnitude)));
}

std::uint64_t Term(std::int32_t word, std::size_t entry) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(word)) * EntryKeys()[entry];
}

// The loops over every word are also built for POPCNT and AVX2 and picked at run time: with
// the portable population count the check took ten times as long as reading the file.
// ThreadSanitizer instruments the resolver that picks them, which runs before its runtime is
// up (a crash at start): its builds take the portable loop.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRIN_NO_CLONES 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAVRIN_NO_CLONES)
#define TAVRIN_WORD_LOOP __attribute__((target_clones("avx2", "popcnt", "default")))
#else
#define TAVRIN_WORD_LOOP
#endif

// Set bits of a compressed row, and the sum of its words times their entry keys.
TAVRIN_WORD_LOOP std::int32_t CountRow(const std::int32_t* row, std::int32_t words,
                                       const std::uint64_t* keys, std::uint64_t* sum) {
  std::int32_t bits = 0;
  std::uint64_t total = 0;
  for (std::int32_t w = 0; w < words; ++w) {
    const auto word = static_cast<std::uint32_t>(row[w]);
    bits += std::popcount(word);
    total += word * keys[w];
  }
  *sum = total;
  return bits;
}

// One word row of a dimension-major tile added into its compounds' bit counts and sums.
TAVRIN_WORD_LOOP void CountTileRow(const std::int32_t* row, std::size_t n, std::uint64_t key,
                                   std::int32_t* bits, std::uint64_t* sum) {
  for (std::size_t k = 0; k < n; ++k) {
    const auto word = static_cast<std::uint32_t>(row[k]);
    bits[k] += std::popcount(word);
    sum[k] += word * key;
  }
}

// The first problem of one part of the library, by compound index.
struct Finding {
  std::int32_t compound = INT32_MAX;
  std::string text;
  void Note(std::int32_t j, const std::string& what) {
    if (j < compound) {
      compound = j;
      text = what;
    }
  }
};

std::string MagnitudeOutOfRange(std::int32_t mag) {
  return "has magnitude " + std::to_string(mag) + ", but a fingerprint has 0 to 992 set bits";
}

class Checker {
 public:
  Checker(const FingerprintLibrary& lib, LibraryRole role, std::int64_t first_index)
      : m_lib(lib),
        m_sparse(lib.nFormat == static_cast<std::int32_t>(SPA_MAGIC)),
        m_reference(role == ROLE_REFERENCE),
        m_first_index(first_index) {}

  // Compounds [first, last): the first problem among them, or their share of the hash.
  void Range(std::int32_t first, std::int32_t last, Finding& finding, std::uint64_t& hash) const {
    for (std::int32_t t = first; t < last && finding.compound == INT32_MAX; t += kTile) {
      const std::int32_t end = std::min(last, t + kTile);
      if (m_reference) {
        ReferenceTile(t, end, finding, hash);
      } else {
        CandidateRows(t, end, finding, hash);
      }
    }
  }

 private:
  // Compound-major: one row after the other.
  void CandidateRows(std::int32_t first, std::int32_t last, Finding& finding,
                     std::uint64_t& hash) const {
    for (std::int32_t j = first; j < last; ++j) {
      const std::int32_t mag = m_lib.pMagArray[j];
      const std::int32_t* row =
          m_lib.pMatrix.get() + static_cast<std::size_t>(j) * m_lib.nPaddedDim;
      std::uint64_t sum = 0;
      if (mag < 0 || mag > FP_BITS) {
        finding.Note(j, MagnitudeOutOfRange(mag));
        return;
      }
      if (m_sparse) {
        if (mag > m_lib.nDim) {
          finding.Note(j, TooManyPositions(mag));
          return;
        }
        std::int32_t previous = -1;
        for (std::int32_t s = 0; s < mag; ++s) {
          if (!PositionFits(j, row[s], previous, finding)) return;
          previous = row[s];
          sum += Term(row[s], static_cast<std::size_t>(s));
        }
      } else {
        const std::int32_t bits = CountRow(row, m_lib.nDim, EntryKeys().data(), &sum);
        if (bits != mag) {
          finding.Note(j, BitsDiffer(mag, bits));
          return;
        }
      }
      hash += CompoundHash(m_first_index + j, mag, sum);
    }
  }

  // Dimension-major: the rows stream past a tile of compounds whose running state (the last
  // position, the bit count, the sum) stays in cache. A problem found in a later row may be
  // about an earlier compound, so the whole tile is looked at before the first is known.
  void ReferenceTile(std::int32_t first, std::int32_t last, Finding& finding,
                     std::uint64_t& hash) const {
    const auto n = static_cast<std::size_t>(last - first);
    std::array<std::int32_t, kTile> state;  // last position (.spa) or bit count (.ifp)
    std::array<std::uint64_t, kTile> sum{};
    std::array<bool, kTile> bad{};
    const std::int32_t* mags = m_lib.pMagArray.get() + first;
    std::int32_t longest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t j = first + static_cast<std::int32_t>(k);
      state[k] = m_sparse ? -1 : 0;
      if (mags[k] < 0 || mags[k] > FP_BITS) {
        finding.Note(j, MagnitudeOutOfRange(mags[k]));
        bad[k] = true;
      } else if (m_sparse && mags[k] > m_lib.nDim) {
        finding.Note(j, TooManyPositions(mags[k]));
        bad[k] = true;
      } else {
        longest = std::max(longest, mags[k]);
      }
    }
    const std::int32_t rows = m_sparse ? longest : m_lib.nDim;
    for (std::int32_t w = 0; w < rows; ++w) {
      const std::int32_t* row =
          m_lib.pMatrix.get() + static_cast<std::size_t>(w) * m_lib.nPaddedCount + first;
      const std::uint64_t key = EntryKeys()[static_cast<std::size_t>(w)];
      if (m_sparse) {
        for (std::size_t k = 0; k < n; ++k) {
          if (w >= mags[k] || bad[k]) continue;
          if (!PositionFits(first + static_cast<std::int32_t>(k), row[k], state[k], finding)) {
            bad[k] = true;
            continue;
          }
          state[k] = row[k];
          sum[k] += static_cast<std::uint32_t>(row[k]) * key;
        }
      } else {
        CountTileRow(row, n, key, state.data(), sum.data());
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!m_sparse && !bad[k] && state[k] != mags[k]) {
        finding.Note(first + static_cast<std::int32_t>(k), BitsDiffer(mags[k], state[k]));
        bad[k] = true;
      }
      hash += CompoundHash(m_first_index + first + static_cast<std::int64_t>(k), mags[k], sum[k]);
    }
  }

  bool PositionFits(std::int32_t j, std::int32_t position, std::int32_t previous,
                    Finding& finding) const {
    if (position < 0 || position >= FP_BITS) {
      finding.Note(
          j, "lists the position " + std::to_string(position) + ", but positions lie in 0..991");
      return false;
    }
    if (position <= previous) {
      finding.Note(j, "lists the position " + std::to_string(position) + " after " +
                          std::to_string(previous) + ", but its positions must ascend");
      return false;
    }
    return true;
  }

  std::string TooManyPositions(std::int32_t mag) const {
    return "has magnitude " + std::to_string(mag) + ", but its row holds only " +
           std::to_string(m_lib.nDim) + " positions";
  }

  static std::string BitsDiffer(std::int32_t mag, std::int32_t bits) {
    return "has magnitude " + std::to_string(mag) + ", but its words have " + std::to_string(bits) +
           (bits == 1 ? " set bit" : " set bits");
  }

  const FingerprintLibrary& m_lib;
  bool m_sparse;
  bool m_reference;
  std::int64_t m_first_index;
};

}  // namespace

std::string DimensionProblem(std::uint32_t magic, std::int32_t dim) {
  if (magic == IFP_MAGIC && dim != FP_WORDS) {
    return "the header gives " + std::to_string(dim) + (dim == 1 ? " word" : " words") +
           " per compound, but a compressed fingerprint library always has 31";
  }
  if (magic == SPA_MAGIC && (dim < 0 || dim > FP_BITS)) {
    return "the header gives " + std::to_string(dim) +
           " positions per compound, but a sparse array library has at most 992";
  }
  return {};
}

std::uint64_t LibraryHash(std::int64_t count, std::uint32_t format, std::uint64_t compounds) {
  const std::uint64_t hash = Mix(static_cast<std::uint64_t>(count) << 32 ^ format) + compounds;
  return hash == 0 ? 1 : hash;  // 0 means "not computed"
}

LibraryContent CheckLibraryContent(const FingerprintLibrary& lib, LibraryRole role, int threads,
                                   std::int64_t first_index) {
  LibraryContent content;
  if (const std::string problem =
          DimensionProblem(static_cast<std::uint32_t>(lib.nFormat), lib.nDim);
      !problem.empty()) {
    content.status = Status::Error(ErrorKind::kBadInput, problem);
    return content;
  }
  if (lib.nCount < 0 || lib.nDim < 0 ||
      (lib.nCount > 0 && (lib.pMagArray == nullptr || lib.pMatrix == nullptr))) {
    content.status = Status::Error(ErrorKind::kBadInput, "the library holds no data");
    return content;
  }
  const Checker checker(lib, role, first_index);
  const std::uint64_t words = static_cast<std::uint64_t>(lib.nCount) * (lib.nDim + 1);
  const int parts = words >= kParallelMinWords ? ThreadsOrAll(threads) : 1;
  std::mutex mutex;
  Finding first;
  std::uint64_t compounds = 0;
  ParallelRanges(lib.nCount, parts, [&](std::int32_t begin, std::int32_t end) {
    Finding finding;
    std::uint64_t part = 0;
    checker.Range(begin, end, finding, part);
    std::lock_guard lock(mutex);
    compounds += part;
    if (finding.compound < first.compound) first = finding;
  });
  if (first.compound != INT32_MAX) {
    content.status =
        Status::Error(ErrorKind::kBadInput,
                      "the library is damaged: compound " + std::to_string(first.compound) +
                          " (counting from 0) " + first.text + ". Index its Unity file again.");
    return content;
  }
  content.compounds = compounds;
  content.hash = LibraryHash(lib.nCount, static_cast<std::uint32_t>(lib.nFormat), compounds);
  return content;
}

std::uint64_t ContentHash(const FingerprintLibrary& lib, LibraryRole role) {
  if (lib.content_hash != 0) return lib.content_hash;
  return CheckLibraryContent(lib, role, 0).hash;
}

}  // namespace tavrin
