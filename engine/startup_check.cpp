// The start-up check of the chosen kernel: it must give the scalar kernel's results, to the
// bit, on a small fixed pair of libraries, or the next runnable kernel takes over.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/host_engine_impl.h"

namespace tavrin::detail {

namespace {

constexpr int kRowWords = 32;  // candidate rows: 31 words and one of padding

// The fixed libraries of the start-up check: one library compared with itself, with exact
// duplicates and equal Tc at different magnitudes (ties), two empty compounds (0/0) and a full
// one, in more than one slice of references and block of candidates. `wide`: enough compounds
// for more than one slice of 512 (a larger check, so only for kernels on such slices).
std::pair<FingerprintLibrary, FingerprintLibrary> MakeCheckLibraries(bool wide) {
  const std::int32_t count = wide ? kWideSliceRefs + 8 : kSliceRefs + 8;
  std::vector<std::array<std::uint32_t, FP_WORDS>> fps;
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state >> 32);
  };
  fps.push_back({});  // empty
  fps.push_back({});  // and another: 0/0 against each other
  std::array<std::uint32_t, FP_WORDS> full;
  full.fill(~0u);
  fps.push_back(full);
  // Bits 0-3 and 0-5: Tc 2/4 = 4/8 style ties between different magnitudes.
  fps.push_back({0x3u});
  fps.push_back({0xFu});
  fps.push_back({0x3Fu});
  fps.push_back({0x33u});
  while (fps.size() < static_cast<std::size_t>(count)) {
    std::array<std::uint32_t, FP_WORDS> fp{};
    for (std::uint32_t& w : fp) w = next() & next() & (next() | next());  // ~19 % of bits
    const int copies = 1 + static_cast<int>(next() % 4);
    for (int c = 0; c < copies && fps.size() < static_cast<std::size_t>(count); ++c) {
      fps.push_back(fp);
      // Exact duplicates for some, a few bits moved for the others.
      if (next() % 3 != 0) fp[next() % FP_WORDS] ^= 1u << (next() % 32);
    }
  }
  std::stable_sort(fps.begin(), fps.end(), [](const auto& x, const auto& y) {
    int bx = 0, by = 0;
    for (int w = 0; w < FP_WORDS; ++w) {
      bx += std::popcount(x[static_cast<std::size_t>(w)]);
      by += std::popcount(y[static_cast<std::size_t>(w)]);
    }
    return bx < by;
  });
  FingerprintLibrary ref, cand;
  ref.nCount = cand.nCount = cand.nPaddedCount = count;
  ref.nPaddedCount = (count + kLaneAlign - 1) / kLaneAlign * kLaneAlign;
  ref.nDim = ref.nPaddedDim = cand.nDim = FP_WORDS;
  cand.nPaddedDim = kRowWords;
  ref.nFormat = cand.nFormat = static_cast<std::int32_t>(IFP_MAGIC);
  ref.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(ref.nPaddedCount));
  ref.pMatrix = AllocateZeroedInt32(ref.MatrixEntries());
  cand.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(count));
  cand.pMatrix = AllocateZeroedInt32(cand.MatrixEntries());
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t bits = 0;
    for (std::int32_t w = 0; w < FP_WORDS; ++w) {
      const std::uint32_t word = fps[static_cast<std::size_t>(i)][static_cast<std::size_t>(w)];
      bits += std::popcount(word);
      ref.pMatrix[static_cast<std::size_t>(w) * ref.nPaddedCount + i] =
          static_cast<std::int32_t>(word);
      cand.pMatrix[static_cast<std::size_t>(i) * kRowWords + w] = static_cast<std::int32_t>(word);
    }
    ref.pMagArray[i] = cand.pMagArray[i] = bits;
  }
  return std::pair{ref, cand};
}

const std::pair<FingerprintLibrary, FingerprintLibrary>& CheckLibraries(bool wide) {
  if (wide) {
    static const std::pair<FingerprintLibrary, FingerprintLibrary> libs = MakeCheckLibraries(true);
    return libs;
  }
  static const std::pair<FingerprintLibrary, FingerprintLibrary> libs = MakeCheckLibraries(false);
  return libs;
}

// A search's neighbours, all blocks in one list: (reference, Tc bits) per pair, and -1 between
// candidates; empty when the search failed.
std::vector<std::pair<std::int32_t, std::uint32_t>> Neighbours(ComparisonEngine& engine,
                                                               const CompareRequest& request,
                                                               const SearchQuery& query) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> all;
  const CompareResult result = engine.SearchBlock(request, query, [&](NeighbourBlock&& block) {
    for (std::size_t r = 0; r + 1 < block.offsets.size(); ++r) {
      for (std::uint64_t p = block.offsets[r]; p < block.offsets[r + 1]; ++p) {
        all.emplace_back(block.reference[p], std::bit_cast<std::uint32_t>(block.tc[p]));
      }
      all.emplace_back(-1, 0);
    }
    return true;
  });
  if (result.code != CompareCode::kOk) all.clear();
  return all;
}

// The searches of the check: k nearest (ties at the k-th place), and k nearest at or above a
// threshold.
const SearchQuery kCheckSearches[] = {{5, false, 0.0f}, {4, true, 0.45f}};

// Whether the kernel gives the scalar kernel's results on the check libraries, with and
// without pruning and the self-match, best matches and searches; decided once per process and
// kernel. The scalar results are made once, with pruning (exact, and several times cheaper on
// sorted libraries).
bool PassesCheck(const KernelEntry& kernel, const KernelEntry& scalar) {
  static std::mutex mutex;
  static std::map<std::pair<KernelFn, const SlicedKernel*>, bool> verdicts;
  // [wide][exclude_self]
  static std::vector<CompareResult> expected_of[2];
  static std::vector<std::vector<std::pair<std::int32_t, std::uint32_t>>> expected_searches_of[2];
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::pair{kernel.fn, kernel.sliced};
  if (auto it = verdicts.find(key); it != verdicts.end()) return it->second;
  const bool wide = kernel.sliced != nullptr && kernel.sliced->width > kSliceRefs;
  std::vector<CompareResult>& expected = expected_of[wide ? 1 : 0];
  auto& expected_searches = expected_searches_of[wide ? 1 : 0];
  auto request = [wide](bool exclude_self) {
    CompareRequest r;
    r.reference = CheckLibraries(wide).first;
    r.candidate = CheckLibraries(wide).second;
    r.exclude_self = exclude_self;
    return r;
  };
  HostEngineOptions options;
  options.threads = 1;
  if (expected.empty()) {
    HostEngine reference({scalar}, 0, options);
    for (const bool exclude_self : {false, true}) {
      expected.push_back(reference.Compare(request(exclude_self)));
      for (const SearchQuery& query : kCheckSearches) {
        expected_searches.push_back(Neighbours(reference, request(exclude_self), query));
      }
    }
  }
  bool same = true;
  for (const bool prune : {false, true}) {
    options.prune = prune;
    HostEngine tried({kernel}, 0, options);
    for (const bool exclude_self : {false, true}) {
      const CompareResult got = tried.Compare(request(exclude_self));
      const CompareResult& want = expected[exclude_self ? 1 : 0];
      same = same && got.code == CompareCode::kOk && got.hist == want.hist &&
             got.best_index == want.best_index &&
             std::equal(got.best_tc.begin(), got.best_tc.end(), want.best_tc.begin(),
                        want.best_tc.end(), [](float x, float y) {
                          return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
                        });
      std::size_t at = exclude_self ? std::size(kCheckSearches) : 0;
      for (const SearchQuery& query : kCheckSearches) {
        same = same && Neighbours(tried, request(exclude_self), query) == expected_searches[at++];
      }
    }
  }
  verdicts.emplace(key, same);
  return same;
}

}  // namespace

void HostEngine::CheckKernel() {
  const auto scalar = std::find_if(m_kernels.begin(), m_kernels.end(),
                                   [](const KernelEntry& k) { return k.fn == &ScalarKernel; });
  const KernelEntry reference =
      scalar != m_kernels.end()
          ? *scalar
          : KernelEntry{"scalar", &ScalarKernel, nullptr, nullptr, &ScalarCounts};
  while (m_kernel.fn != &ScalarKernel && !PassesCheck(m_kernel, reference)) {
    const std::string failed = m_kernel.name;
    std::size_t next = m_chosen + 1;
    while (next < m_kernels.size() && !m_kernels[next].runnable()) ++next;
    m_chosen = next;
    m_kernel = next < m_kernels.size() ? m_kernels[next] : reference;
    m_notes.push_back("the " + failed +
                      " kernel gave wrong results in its start-up check; using the " +
                      m_kernel.name + " kernel instead");
  }
}

}  // namespace tavrin::detail
