#include "gpu/kernel_emulator.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/kernel_steps.h"

namespace tavrin::gpu {

namespace {

template <typename T>
T Arg(const KernelLaunch& launch, std::size_t k) {
  return *static_cast<T*>(launch.args.at(k));
}

DeviceStatus LaunchError(const KernelLaunch& launch, const std::string& what) {
  return DeviceStatus{9, std::string("emulated ") + launch.name + ": " + what};
}

bool Shape(const KernelLaunch& launch, unsigned grid, unsigned block, std::size_t args) {
  return launch.grid == grid && launch.block == block && launch.args.size() == args;
}

}  // namespace

KernelEmulator::KernelEmulator(FakeDeviceRuntime& runtime) : m_runtime(runtime) {
  m_module = DeviceModule{&m_tags[0], &m_tags[1], &m_tags[2], &m_tags[3],
                          &m_tags[4], &m_tags[5], &m_tags[6]};
  m_runtime.AddSymbol(m_module.const_mag_array, kConstMagEntries * sizeof(std::int32_t));
  m_runtime.SetLaunchHook([this](const KernelLaunch& launch) { return Run(launch); });
}

DeviceStatus KernelEmulator::Run(const KernelLaunch& launch) {
  const std::string name = launch.name;
  const int block = static_cast<int>(launch.block);
  std::int32_t const_mags[kConstMagEntries];
  std::memcpy(const_mags, m_runtime.SymbolData(m_module.const_mag_array), sizeof(const_mags));

  if (name == "TCMatrixKernel" || name == "IntTCMatrixKernel") {
    const bool sparse = name == "TCMatrixKernel";
    if (!Shape(launch, kBatchRows, sparse ? kSparseThreads : kIntThreads, 11))
      return LaunchError(launch, "wrong launch shape");
    if (launch.entry != (sparse ? m_module.tc_matrix_kernel : m_module.int_tc_matrix_kernel))
      return LaunchError(launch, "wrong entry");
    const int nTargetCount = Arg<int>(launch, 0);
    const int nTargetRealCount = Arg<int>(launch, 1);
    const int nTargetDim = Arg<int>(launch, 2);
    const int* d_TargetMagArray = Arg<int*>(launch, 3);
    const int* d_TargetMatrix = Arg<int*>(launch, 4);
    const int nRefCount = Arg<int>(launch, 5);
    const int nRefDim = Arg<int>(launch, 6);
    const int* d_RefMatrix = Arg<int*>(launch, 7);
    float* d_TCMatrix = Arg<float*>(launch, 8);
    const int Offset = Arg<int>(launch, 9);
    const int TCMatrixPitch = Arg<int>(launch, 10);
    std::vector<int> shared(launch.shared_bytes / sizeof(int));
    for (int r = 0; r < kBatchRows; ++r) {
      const int i = Offset + r;
      if (static_cast<unsigned>(i) >= static_cast<unsigned>(nRefCount)) continue;
      const int a = const_mags[r];
      const int staged = sparse ? a : nRefDim;
      if (staged < 0 || static_cast<std::size_t>(staged) > shared.size())
        return LaunchError(launch, "candidate row overruns shared memory");
      const std::int32_t* row = d_RefMatrix + static_cast<std::int64_t>(i) * nRefDim;
      for (int t = 0; t < block; ++t) StageQuery(shared.data(), row, staged, t, block);
      float* out = d_TCMatrix + static_cast<std::int64_t>(r) * TCMatrixPitch;
      for (int t = 0; t < block; ++t) {
        if (sparse)
          SparseRowCells(shared.data(), a, d_TargetMagArray, d_TargetMatrix, nTargetCount,
                         nTargetRealCount, t, block, out);
        else
          WordRowCells(shared.data(), a, d_TargetMagArray, d_TargetMatrix, nTargetCount, nTargetDim,
                       nTargetCount, t, block, out);
      }
    }
    return {};
  }

  if (name == "ExcludeSelf") {
    if (!Shape(launch, 1, kExcludeThreads, 4) || launch.entry != m_module.exclude_self)
      return LaunchError(launch, "wrong launch");
    for (int t = 0; t < block; ++t)
      for (int r = t; r < kBatchRows; r += block)
        ExcludeSelfCell(Arg<int>(launch, 0), Arg<float*>(launch, 1), Arg<int>(launch, 2),
                        Arg<int>(launch, 3), r);
    return {};
  }

  if (name == "GetMaxTCKernel") {
    if (!Shape(launch, kBatchRows, kMaxThreads, 5) || launch.entry != m_module.get_max_tc_kernel)
      return LaunchError(launch, "wrong launch");
    const int n = Arg<int>(launch, 0);
    float* d_MaxTCValue = Arg<float*>(launch, 1);
    int* d_MaxTCIndex = Arg<int*>(launch, 2);
    const float* d_TCMatrix = Arg<float*>(launch, 3);
    const int pitch = Arg<int>(launch, 4);
    for (int r = 0; r < kBatchRows; ++r) {
      float values[kMaxThreads];
      int indexes[kMaxThreads];
      const float* row = d_TCMatrix + static_cast<std::int64_t>(r) * pitch;
      for (int t = 0; t < kMaxThreads; ++t)
        ScanRow(row, n, t, kMaxThreads, &values[t], &indexes[t]);
      for (int s = kMaxThreads / 2; s > 0; s /= 2)
        for (int t = 0; t < s; ++t) MergeSlots(values, indexes, t, s);
      d_MaxTCValue[r] = BestValue(values[0], indexes[0]);
      d_MaxTCIndex[r] = indexes[0];
    }
    return {};
  }

  if (name == "ComputeTCHist") {
    if (!Shape(launch, kHistBlocks, kHistThreads, 4) || launch.entry != m_module.compute_tc_hist)
      return LaunchError(launch, "wrong launch");
    const float* d_Data = Arg<float*>(launch, 0);
    const int values = Arg<int>(launch, 1);
    int* d_TCHist = Arg<int*>(launch, 2);
    const int batch = Arg<int>(launch, 3);
    std::vector<unsigned> counters(kHistCounters);
    for (int b = 0; b < kHistBlocks; ++b) {
      for (int pass = 0; pass < kHistPasses; ++pass) {
        std::fill(counters.begin(), counters.end(), 0u);
        for (int t = 0; t < kHistThreads; ++t)
          HistCount(d_Data, values, batch, pass, b, t, counters.data());
        for (int t = 0; t < kHistThreads; ++t) HistFoldWarps(counters.data(), t);
        for (int t = 0; t < kHistPassBins; ++t)
          d_TCHist[b * kHistStride + pass * kHistPassBins + t] = HistLaneSum(counters.data(), t);
      }
    }
    return {};
  }

  if (name == "addByte") {
    if (!Shape(launch, 1, kAddByteThreads, 3) || launch.entry != m_module.add_byte)
      return LaunchError(launch, "wrong launch");
    int* d_Data = Arg<int*>(launch, 0);
    const int dim = Arg<int>(launch, 1);
    const int n = Arg<int>(launch, 2);
    for (int t = 0; t < block; ++t)
      for (int k = t; k < n; k += block) AddPartials(d_Data, dim, n, k);
    return {};
  }
  return LaunchError(launch, "unknown kernel");
}

}  // namespace tavrin::gpu
