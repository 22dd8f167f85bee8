// Runs the device module's kernels, compiled from their own source for the host
// (shim_module.cpp), as the launch hook of a FakeDeviceRuntime: the pipelines then compute
// real results on machines without a GPU, through the code the GPU runs.
//
// Up to kShimCopies blocks run at once, each on its own OS thread with its own copy of the
// module (its own shared and constant memory), starting with shared memory full of garbage;
// the blocks of a launch are dealt out to them in turn, so that blocks merge their results
// into global memory at the same time as on a GPU: ThreadSanitizer reports a merge that is not
// atomic.
// Within a block, under kConcurrent every CUDA thread is a std::thread and all run at once,
// std::barrier serving __syncthreads and one per warp __syncwarp: ThreadSanitizer sees any
// shared access a barrier does not order. The two ordered schedules run the CUDA threads of a
// block as fibers on its OS thread, one at a time, each up to its next barrier, lowest or
// highest thread first (and blocks in that order): a missing barrier then changes the result
// the same way on every run, and a launch costs no more than its work (hundreds of OS threads
// per block make the concurrent schedule a few milliseconds a block).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gpu/device_module.h"
#include "tests/support/fake_device_runtime.h"

namespace tavrin::gpu {
// The module compiled for the host (shim_module.cpp): copy 0, the one launches name.
const DeviceModule& ShimDeviceModule();
}  // namespace tavrin::gpu

namespace tavrin::gpu_test {

// Dynamic shared memory a launch may ask for: what a GPU gives without opting in.
inline constexpr std::size_t kShimDynamicSharedBytes = 48 * 1024;

// Blocks that run at once, each on a module copy of its own.
inline constexpr int kShimCopies = 4;

enum class Schedule { kConcurrent, kLowestFirst, kHighestFirst };

std::string ScheduleName(Schedule schedule);

class KernelShim {
 public:
  // Registers constMagArray with `runtime` and becomes its launch hook; `runtime` must
  // outlive the shim.
  explicit KernelShim(FakeDeviceRuntime& runtime, Schedule schedule = Schedule::kLowestFirst);
  ~KernelShim();
  KernelShim(const KernelShim&) = delete;
  KernelShim& operator=(const KernelShim&) = delete;

  const gpu::DeviceModule& Module() const { return gpu::ShimDeviceModule(); }
  void SetSchedule(Schedule schedule) { m_schedule = schedule; }

  // Runs every block of `launch`; an error for shapes a GPU refuses, for a launch that is
  // not a host-compiled kernel, and for barriers only part of a block reaches.
  DeviceStatus Run(const KernelLaunch& launch);

 private:
  Schedule m_schedule;
  unsigned m_launches = 0;  // seeds each launch's garbage differently
  // Fiber stacks of the ordered schedules, per module copy.
  std::vector<std::unique_ptr<char[]>> m_stacks[kShimCopies];
};

}  // namespace tavrin::gpu_test
