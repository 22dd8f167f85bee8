// DeviceRuntime over the CUDA runtime (builds with CUDA only). No CUDA type leaves the .cu.
#pragma once

#include "platform/device_runtime.h"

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
  DeviceStatus Reset() override;
};

}  // namespace tavrin
