// The CUDA engine on random libraries of N x N compounds, both formats and every pipeline
// (pipeline 0: tensor, 1: fused, 2: classic). Reports Tc/s (reference count x candidate count per
// second) beside the estimate "--engine auto" uses. Skips where there is no CUDA device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "gpu/cuda_engine.h"

namespace {

using tavrin::FingerprintLibrary;
using Words = std::array<std::uint32_t, tavrin::FP_WORDS>;

// Densities of 2 to 20 per cent: magnitudes of about 20 to 200 of 992 bits.
std::vector<Words> RandomSortedFingerprints(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Words> fps(static_cast<std::size_t>(count));
  for (auto& fp : fps) {
    const double density = 0.02 + 0.18 * unit(rng);
    fp = {};
    for (int bit = 0; bit < tavrin::FP_BITS; ++bit)
      if (unit(rng) < density) fp[static_cast<std::size_t>(bit / 32)] |= 1u << (bit % 32);
  }
  auto magnitude = [](const Words& fp) {
    int m = 0;
    for (std::uint32_t w : fp) m += __builtin_popcount(w);
    return m;
  };
  std::stable_sort(fps.begin(), fps.end(),
                   [&](const Words& a, const Words& b) { return magnitude(a) < magnitude(b); });
  return fps;
}

FingerprintLibrary Layout(const std::vector<Words>& fps, bool sparse, bool reference) {
  FingerprintLibrary lib;
  lib.nCount = static_cast<std::int32_t>(fps.size());
  std::vector<std::vector<std::int32_t>> entries;
  int dim = sparse ? 0 : tavrin::FP_WORDS;
  for (const auto& fp : fps) {
    std::vector<std::int32_t> e;
    if (sparse) {
      for (int bit = 0; bit < tavrin::FP_BITS; ++bit)
        if (fp[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) e.push_back(bit);
    } else {
      for (std::uint32_t w : fp) e.push_back(static_cast<std::int32_t>(w));
    }
    dim = std::max(dim, static_cast<int>(e.size()));
    entries.push_back(std::move(e));
  }
  lib.nDim = dim;
  lib.nPaddedCount = reference ? tavrin::PadTo16(lib.nCount) : lib.nCount;
  lib.nPaddedDim = reference ? dim : tavrin::PadTo16(dim);
  lib.pMagArray = tavrin::AllocateZeroedInt32(static_cast<std::size_t>(lib.nPaddedCount));
  lib.pMatrix = tavrin::AllocateZeroedInt32(lib.MatrixEntries());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::uint32_t w : fps[i]) lib.pMagArray[i] += __builtin_popcount(w);
    for (std::size_t s = 0; s < entries[i].size(); ++s)
      lib.pMatrix[reference ? s * static_cast<std::size_t>(lib.nPaddedCount) + i
                            : i * static_cast<std::size_t>(lib.nPaddedDim) + s] = entries[i][s];
  }
  lib.nFormat = static_cast<std::int32_t>(sparse ? tavrin::SPA_MAGIC : tavrin::IFP_MAGIC);
  return lib;
}

const tavrin::DeviceInfo& Device() {
  static const tavrin::DeviceInfo device = tavrin::QueryCudaDevice();
  return device;
}

// Pairs per second of each pipeline, to set against EstimatedDevicePairsPerSecond (the
// "est_Tc/s" counter) and so check the rule "--engine auto" picks by.
void BM_CudaEngine(benchmark::State& state) {
  const auto pipeline = static_cast<tavrin::CudaPipeline>(state.range(2));
  tavrin::CudaEngineOptions options;
  options.pipeline = pipeline;
  std::string why_not;
  auto engine = tavrin::MakeCudaEngine(Device(), options, &why_not);
  if (!engine) {
    state.SkipWithError(why_not.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const bool sparse = state.range(1) != 0;
  const auto fps = RandomSortedFingerprints(n, 42);
  tavrin::CompareRequest request;
  request.reference = Layout(fps, sparse, true);
  request.candidate = Layout(fps, sparse, false);
  for (auto _ : state) {
    const auto result = engine->Compare(request);
    if (result.code != tavrin::CompareCode::kOk) {
      state.SkipWithError(result.message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result.hist);
  }
  state.SetLabel(engine->Detail() + (sparse ? ", spa" : ", ifp"));  // names the pipeline
  const double pairs = static_cast<double>(n) * n;
  state.counters["Tc/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["est_Tc/s"] = tavrin::EstimatedDevicePairsPerSecond(Device(), pipeline);
}

// Classic: a Tc matrix per batch of 128 candidates, so smaller sizes.
BENCHMARK(BM_CudaEngine)
    ->ArgsProduct({{4096, 32768, 131072, 262144},
                   {0, 1},
                   {static_cast<int>(tavrin::CudaPipeline::kTensor)}})
    ->ArgsProduct({{4096, 32768, 131072}, {0, 1}, {static_cast<int>(tavrin::CudaPipeline::kFused)}})
    ->ArgsProduct({{4096, 32768}, {0, 1}, {static_cast<int>(tavrin::CudaPipeline::kClassic)}})
    ->ArgNames({"n", "sparse", "pipeline"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
