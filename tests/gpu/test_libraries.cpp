#include "tests/gpu/test_libraries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "engine/tanimoto.h"

namespace tavrin::gpu_test {

namespace {
// Clears the lowest set bit until none is left: plain, and unlike the engines' counts.
int Bits(std::uint32_t w) {
  int n = 0;
  for (; w != 0; w &= w - 1) ++n;
  return n;
}
}  // namespace

int Magnitude(const Fingerprint& fp) {
  int m = 0;
  for (std::uint32_t w : fp) m += Bits(w);
  return m;
}

std::vector<Fingerprint> RandomFingerprints(int count, std::uint32_t seed, double max_density) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Fingerprint> fps;
  for (int i = 0; i < count; ++i) {
    Fingerprint fp{};
    if (i % 7 == 6) {
      fp = fps[static_cast<std::size_t>(rng() % static_cast<std::uint32_t>(i))];
    } else if (i % 11 != 10) {
      const double density = max_density * unit(rng);
      for (int bit = 0; bit < FP_BITS; ++bit)
        if (unit(rng) < density) fp[static_cast<std::size_t>(bit / 32)] |= 1u << (bit % 32);
    }
    fps.push_back(fp);
  }
  return fps;
}

std::vector<Fingerprint> ReadUnityFingerprints(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Fingerprint> fps;
  std::string bits;
  auto flush = [&] {
    if (bits.empty()) return;
    Fingerprint fp{};
    for (std::size_t k = 0; k < bits.size() && k < FP_BITS; ++k)
      if (bits[k] == '1') fp[k / 32] |= 1u << (k % 32);
    fps.push_back(fp);
    bits.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool bit_line = !line.empty() && line.find_first_not_of("01") == std::string::npos;
    if (bit_line)
      bits += line;
    else
      flush();
  }
  flush();
  return fps;
}

void SortByMagnitude(std::vector<Fingerprint>& fps) {
  std::stable_sort(fps.begin(), fps.end(), [](const Fingerprint& x, const Fingerprint& y) {
    return Magnitude(x) < Magnitude(y);
  });
}

FingerprintLibrary MakeLibrary(const std::vector<Fingerprint>& fps, std::uint32_t format,
                               LibraryRole role) {
  FingerprintLibrary lib;
  lib.nCount = static_cast<std::int32_t>(fps.size());
  int dim = FP_WORDS;
  if (format == SPA_MAGIC) {
    dim = 0;
    for (const auto& fp : fps) dim = std::max(dim, Magnitude(fp));
  }
  lib.nDim = dim;
  const bool reference = role == ROLE_REFERENCE;
  lib.nPaddedCount = reference ? PadTo16(lib.nCount) : lib.nCount;
  lib.nPaddedDim = reference ? dim : PadTo16(dim);
  lib.pMagArray = AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount) + 1);
  lib.pMatrix = AllocateZeroedInt32(lib.MatrixEntries() + 1);
  for (std::size_t i = 0; i < fps.size(); ++i) {
    lib.pMagArray[i] = Magnitude(fps[i]);
    std::vector<std::int32_t> entries;
    if (format == SPA_MAGIC) {
      for (int bit = 0; bit < FP_BITS; ++bit)
        if (fps[i][static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) entries.push_back(bit);
    } else {
      for (std::uint32_t w : fps[i]) entries.push_back(static_cast<std::int32_t>(w));
    }
    for (std::size_t s = 0; s < entries.size(); ++s) {
      const std::size_t at = reference ? s * static_cast<std::size_t>(lib.nPaddedCount) + i
                                       : i * static_cast<std::size_t>(lib.nPaddedDim) + s;
      lib.pMatrix[at] = entries[s];
    }
  }
  lib.nFormat = static_cast<std::int32_t>(format);
  return lib;
}

CompareResult DefinitionCompare(const std::vector<Fingerprint>& reference,
                                const std::vector<Fingerprint>& candidate, bool exclude_self) {
  CompareResult result;
  result.code = kCompareOk;
  std::vector<int> ref_mags;
  for (const auto& fp : reference) ref_mags.push_back(Magnitude(fp));
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    float best = 0.0f;
    std::int32_t best_j = -1;
    const int a = Magnitude(candidate[i]);
    for (std::size_t j = 0; j < reference.size(); ++j) {
      int c = 0;
      for (std::size_t w = 0; w < FP_WORDS; ++w) c += Bits(candidate[i][w] & reference[j][w]);
      const float tc = exclude_self && i == j ? 0.0f : Tanimoto(a, ref_mags[j], c);
      if (best_j < 0 || tc > best) {
        best = tc;
        best_j = static_cast<std::int32_t>(j);
      }
    }
    result.best_tc.push_back(best);
    result.best_index.push_back(best_j);
    const int bin = HistogramBin(best);
    if (bin >= 0) ++result.hist[static_cast<std::size_t>(bin)];
  }
  return result;
}

CompareRequest MakeRequest(const std::vector<Fingerprint>& reference,
                           const std::vector<Fingerprint>& candidate, std::uint32_t format,
                           bool exclude_self) {
  CompareRequest request;
  request.reference = MakeLibrary(reference, format, ROLE_REFERENCE);
  request.candidate = MakeLibrary(candidate, format, ROLE_CANDIDATE);
  request.exclude_self = exclude_self;
  return request;
}

void ExpectSameResult(const CompareResult& got, const CompareResult& want) {
  ASSERT_EQ(got.code, kCompareOk) << got.message;
  EXPECT_EQ(got.hist, want.hist);
  EXPECT_EQ(got.best_tc, want.best_tc);
  EXPECT_EQ(got.best_index, want.best_index);
}

}  // namespace tavrin::gpu_test
