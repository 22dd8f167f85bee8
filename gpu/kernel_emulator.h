// Runs the device module's kernels on the host, thread by thread and barrier by barrier,
// with the same per-thread steps as the device (kernel_steps.h). Installed as the launch
// hook of a FakeDeviceRuntime, it lets the whole pipeline compute real results on machines
// without a GPU. It also enforces each kernel's launch contract (grid, block, shared memory).
#pragma once

#include "gpu/device_module.h"
#include "platform/fake_device_runtime.h"

namespace tavrin::gpu {

class KernelEmulator {
 public:
  // Registers constMagArray with `runtime` and becomes its launch hook; `runtime` must
  // outlive the emulator.
  explicit KernelEmulator(FakeDeviceRuntime& runtime);
  KernelEmulator(const KernelEmulator&) = delete;
  KernelEmulator& operator=(const KernelEmulator&) = delete;

  // Distinct fake entries and the emulated constMagArray.
  const DeviceModule& Module() const { return m_module; }

  DeviceStatus Run(const KernelLaunch& launch);

 private:
  FakeDeviceRuntime& m_runtime;
  char m_tags[7] = {};
  DeviceModule m_module;
};

}  // namespace tavrin::gpu
