// DeviceRuntime over the CUDA runtime (builds with CUDA only). No CUDA type leaves the .cu.
//
// Comparisons run in a device context of the program's own, made through the driver's entry
// points (no link to the driver library, so the program still starts without one), not in
// the primary context that the runtime shares with every other GPU library in the process: an
// error that poisons a context poisons only ours, and recovering from it drops only ours.
#pragma once

#include "gpu/device_runtime.h"

namespace tavrin {

class CudaDeviceRuntime : public DeviceRuntime {
 public:
  DeviceCount GetDeviceCount() override;
  DeviceStatus SetDevice(int device) override;
  DeviceStatus GetDeviceProperties(int device, DeviceProperties* properties) override;
  DeviceStatus Malloc(void** device_ptr, std::size_t bytes) override;
  DeviceStatus Free(void* device_ptr) override;
  DeviceStatus CopyToDevice(void* device_dst, const void* host_src, std::size_t bytes) override;
  DeviceStatus CopyToDevice2D(void* device_dst, std::size_t dst_pitch, const void* host_src,
                              std::size_t src_pitch, std::size_t row_bytes,
                              std::size_t rows) override;
  DeviceStatus Memset(void* device_dst, int value, std::size_t bytes) override;
  DeviceStatus CopyToHost(void* host_dst, const void* device_src, std::size_t bytes) override;
  DeviceStatus CopyToSymbol(const void* symbol, const void* host_src, std::size_t bytes,
                            std::size_t offset) override;
  DeviceStatus Launch(const KernelLaunch& launch) override;
  DeviceStatus Synchronize() override;
  DeviceStatus MemoryInfo(std::size_t* free_bytes, std::size_t* total_bytes) override;
  DeviceStatus Enter() override;
  void Leave() override;
  DeviceStatus Recover() override;

 private:
  DeviceStatus MakeContext();

  void* m_context = nullptr;  // CUcontext
};

}  // namespace tavrin
