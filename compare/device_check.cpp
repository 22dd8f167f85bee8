#include "compare/device_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "library/library_format.h"

namespace tavrin {

namespace {

using Words = std::array<std::uint32_t, FP_WORDS>;

constexpr int kReferences = 150;
constexpr int kCandidates = 140;  // two batches of 128, three tiles of 64

int Magnitude(const Words& fp) {
  int m = 0;
  for (std::uint32_t w : fp) m += std::popcount(w);
  return m;
}

// Fingerprints of 2 to 30 per cent density from a fixed generator, with planted edge cases.
void MakeFingerprints(std::vector<Words>* references, std::vector<Words>* candidates) {
  std::uint64_t state = 0x7A3B1C9D2E4F6071ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 32);
  };
  auto random_fp = [&](int percent) {
    Words fp{};
    for (int bit = 0; bit < FP_BITS; ++bit)
      if (next() % 100 < static_cast<std::uint32_t>(percent))
        fp[static_cast<std::size_t>(bit / 32)] |= 1u << (bit % 32);
    return fp;
  };
  references->clear();
  candidates->clear();
  for (int j = 0; j < kReferences; ++j) references->push_back(random_fp(2 + j % 29));
  for (int i = 0; i < kCandidates; ++i) candidates->push_back(random_fp(2 + (i * 7) % 29));
  (*references)[0] = Words{};  // empty against empty: 0/0, which counts as Tc 0.0
  (*candidates)[0] = Words{};
  // A tie at Tc 1.0 across tiles and slices: the smaller index must win.
  (*references)[10] = (*candidates)[5];
  (*references)[90] = (*candidates)[5];
  // A tie below 1.0: a candidate between two equal references.
  (*references)[70] = (*references)[20];
  (*candidates)[133] = (*references)[20];
  (*candidates)[133][0] ^= 1u;
}

// A loaded library in the loader's layout, from fingerprints: compressed as 31 words, sparse
// as ascending set-bit positions.
FingerprintLibrary Layout(const std::vector<Words>& fps, std::uint32_t format, bool reference) {
  FingerprintLibrary lib;
  lib.nCount = static_cast<std::int32_t>(fps.size());
  std::vector<std::vector<std::int32_t>> rows;
  std::int32_t dim = format == IFP_MAGIC ? FP_WORDS : 0;
  for (const Words& fp : fps) {
    std::vector<std::int32_t> row;
    if (format == IFP_MAGIC) {
      for (std::uint32_t w : fp) row.push_back(static_cast<std::int32_t>(w));
    } else {
      for (int bit = 0; bit < FP_BITS; ++bit)
        if (fp[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) row.push_back(bit);
      dim = std::max(dim, static_cast<std::int32_t>(row.size()));
    }
    rows.push_back(std::move(row));
  }
  lib.nDim = dim;
  lib.nPaddedCount = reference ? PadTo16(lib.nCount) : lib.nCount;
  lib.nPaddedDim = reference ? dim : PadTo16(dim);
  lib.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount));
  lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lib.pMagArray[i] = Magnitude(fps[i]);
    for (std::size_t s = 0; s < rows[i].size(); ++s)
      lib.pMatrix[reference ? s * static_cast<std::size_t>(lib.nPaddedCount) + i
                            : i * static_cast<std::size_t>(lib.nPaddedDim) + s] = rows[i][s];
  }
  lib.nFormat = static_cast<std::int32_t>(format);
  return lib;
}

struct Case {
  const char* what;
  CompareRequest request;
};

std::vector<Case> Cases() {
  std::vector<Words> references;
  std::vector<Words> candidates;
  MakeFingerprints(&references, &candidates);
  std::vector<Case> cases;
  Case compressed{"the compressed comparison", {}};
  compressed.request.reference = Layout(references, IFP_MAGIC, true);
  compressed.request.candidate = Layout(candidates, IFP_MAGIC, false);
  cases.push_back(std::move(compressed));
  Case sparse_self{"the sparse self-comparison", {}};
  sparse_self.request.reference = Layout(references, SPA_MAGIC, true);
  sparse_self.request.candidate = Layout(references, SPA_MAGIC, false);
  sparse_self.request.exclude_self = true;
  cases.push_back(std::move(sparse_self));
  // Candidates 7 .. 136 of a self-comparison as a block of their own.
  Case block{"the self-comparison block", {}};
  block.request.reference = Layout(references, IFP_MAGIC, true);
  block.request.candidate = Layout(
      std::vector<Words>(references.begin() + 7, references.begin() + 137), IFP_MAGIC, false);
  block.request.candidate_offset = 7;
  block.request.exclude_self = true;
  cases.push_back(std::move(block));
  return cases;
}

std::string Describe(const CompareResult& r, std::size_t i) {
  char text[96];
  std::snprintf(text, sizeof text, "Tc %.9g at reference %d", static_cast<double>(r.best_tc[i]),
                static_cast<int>(r.best_index[i]));
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first difference between two results of the same comparison, "" when there is none.
std::string Difference(const CompareResult& got, const CompareResult& want,
                       const std::string& where, std::size_t first_candidate = 0) {
  if (got.code != want.code)
    return "code " + std::to_string(CodeNumber(got.code)) + " instead of " +
           std::to_string(CodeNumber(want.code)) + where +
           (got.message.empty() ? "" : " (" + got.message + ")");
  if (got.best_tc.size() != want.best_tc.size() || got.best_index.size() != want.best_index.size())
    return "a result of the wrong length" + where;
  for (std::size_t i = 0; i < want.best_tc.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(got.best_tc[i]) !=
            std::bit_cast<std::uint32_t>(want.best_tc[i]) ||
        got.best_index[i] != want.best_index[i])
      return "candidate " + std::to_string(first_candidate + i) + ": " + Describe(got, i) +
             " instead of " + Describe(want, i) + where;
  }
  if (got.hist != want.hist) return "a different histogram" + where;
  return "";
}

// Random fingerprints of 3 to 25 per cent density, from whole random words (the bits of one
// to three words ANDed), in library order.
std::vector<Words> TimingFingerprints(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Words> fps(static_cast<std::size_t>(count));
  for (Words& fp : fps) {
    const int ands = 1 + static_cast<int>(rng() % 3);
    for (std::uint32_t& w : fp) {
      w = static_cast<std::uint32_t>(rng());
      for (int k = 1; k < ands; ++k) w &= static_cast<std::uint32_t>(rng());
      w &= static_cast<std::uint32_t>(rng()) | static_cast<std::uint32_t>(rng());
    }
  }
  std::stable_sort(fps.begin(), fps.end(),
                   [](const Words& a, const Words& b) { return Magnitude(a) < Magnitude(b); });
  return fps;
}

}  // namespace

std::string CheckEngineAgainst(ComparisonEngine& tested, ComparisonEngine& reference,
                               double* fastest_seconds) {
  double fastest = 0;
  for (const Case& c : Cases()) {
    const CompareResult want = reference.Compare(c.request);
    const auto start = std::chrono::steady_clock::now();
    const CompareResult got = tested.Compare(c.request);
    const double seconds = SecondsSince(start);
    fastest = fastest == 0 ? seconds : std::min(fastest, seconds);
    if (std::string difference = Difference(got, want, std::string(" in ") + c.what);
        !difference.empty())
      return difference;
  }
  if (fastest_seconds != nullptr) *fastest_seconds = fastest;
  return "";
}

FingerprintLibrary RandomLibrary(int count, bool reference, std::uint32_t seed) {
  return Layout(TimingFingerprints(count, seed), IFP_MAGIC, reference);
}

CudaEngineOptions StartupCheckOptions(const CudaEngineOptions& production) {
  CudaEngineOptions options = production;
  // Best-match: 64 candidates x 128 references a launch, one block per launch walking both
  // of its reference tiles. Classic: 64 references a slice, three slices for 150.
  options.launch_pairs = 64 * 128;
  options.device_blocks = 1;
  options.slice_references = 64;
  return options;
}

DeviceTiming TimeDeviceEngine(ComparisonEngine& device, ComparisonEngine& host,
                              const TimingShape& shape) {
  DeviceTiming timing;
  CompareRequest request;
  request.reference = RandomLibrary(shape.references, true, 0x51A7u);
  int candidates = shape.candidates;
  CompareResult got;
  double seconds = 0;
  for (;;) {
    request.candidate = RandomLibrary(candidates, false, 0xC0DEu);
    const auto start = std::chrono::steady_clock::now();
    got = device.CompareBlock(request);
    seconds = SecondsSince(start);
    if (got.code != CompareCode::kOk) {
      timing.failure = "code " + std::to_string(CodeNumber(got.code)) + " in the timed comparison" +
                       (got.message.empty() ? "" : " (" + got.message + ")");
      return timing;
    }
    if (seconds >= shape.min_seconds || candidates * 4 > shape.max_candidates) break;
    candidates *= 4;
  }
  timing.pairs_per_second = static_cast<double>(shape.references) * candidates / seconds;

  // Candidates from the middle of the library, as a block of their own with its offset.
  const int verified = std::min(shape.verified, candidates);
  const int first = (candidates - verified) / 2;
  const std::vector<Words> all = TimingFingerprints(candidates, 0xC0DEu);
  CompareRequest part;
  part.reference = request.reference;
  part.candidate = Layout(std::vector<Words>(all.begin() + first, all.begin() + first + verified),
                          IFP_MAGIC, false);
  part.candidate_offset = first;
  CompareResult want = host.CompareBlock(part);
  CompareResult slice;
  slice.code = got.code;
  slice.best_tc.assign(got.best_tc.begin() + first, got.best_tc.begin() + first + verified);
  slice.best_index.assign(got.best_index.begin() + first,
                          got.best_index.begin() + first + verified);
  timing.failure =
      Difference(slice, want, " in the timed comparison", static_cast<std::size_t>(first));
  if (!timing.failure.empty()) timing.pairs_per_second = 0;
  return timing;
}

}  // namespace tavrin
