// The few GPU runtime services the comparison pipeline needs (memory, copies, the constant
// symbol, launches, waiting, the device query), behind one interface so that the pipeline's
// control flow runs against a fake on machines without a GPU. The real implementation is
// CudaDeviceRuntime (cuda_device_runtime.h, only in builds with CUDA).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrin {

// Outcome of one runtime call: ok, or the runtime's error number and a readable text
// ("cudaMalloc: out of memory").
struct DeviceStatus {
  int error = 0;  // 0 = success
  std::string text;

  bool Ok() const { return error == 0; }
  static DeviceStatus Success() { return {}; }
};

// What the device count query found. kNoDevice covers both "no CUDA-capable device" and
// "no driver installed": neither is a fault of the program.
enum class DeviceCountState { kOk, kNoDevice, kError };

struct DeviceCount {
  DeviceCountState state = DeviceCountState::kNoDevice;
  int count = 0;
  DeviceStatus status;  // the runtime's error when state == kError
};

struct DeviceProperties {
  std::string name;
  std::size_t total_global_mem = 0;  // bytes
  int clock_rate_khz = 0;
  int multi_processor_count = 0;
};

// One one-dimensional launch in the default stream. `args` holds the address of each kernel
// parameter in order, as the runtime's launch call expects.
struct KernelLaunch {
  const char* name = "";         // the kernel's name, for fakes and messages
  const void* entry = nullptr;   // the kernel's host-side entry (null in fakes)
  unsigned grid = 0;             // blocks
  unsigned block = 0;            // threads per block
  std::size_t shared_bytes = 0;  // dynamic shared memory per block
  std::vector<void*> args;
};

class DeviceRuntime {
 public:
  virtual ~DeviceRuntime() = default;

  virtual DeviceCount GetDeviceCount() = 0;
  virtual DeviceStatus SetDevice(int device) = 0;
  virtual DeviceStatus GetDeviceProperties(int device, DeviceProperties* properties) = 0;

  // A zero-byte allocation succeeds and may give a null pointer; Free(nullptr) is harmless.
  virtual DeviceStatus Malloc(void** device_ptr, std::size_t bytes) = 0;
  virtual DeviceStatus Free(void* device_ptr) = 0;
  virtual DeviceStatus CopyToDevice(void* device_dst, const void* host_src, std::size_t bytes) = 0;
  virtual DeviceStatus CopyToHost(void* host_dst, const void* device_src, std::size_t bytes) = 0;
  // Copies into a __constant__ variable, `symbol` being its host-side address.
  virtual DeviceStatus CopyToSymbol(const void* symbol, const void* host_src, std::size_t bytes,
                                    std::size_t offset) = 0;
  virtual DeviceStatus Launch(const KernelLaunch& launch) = 0;
  // Waits for all work issued so far; reports errors of kernels that already ran.
  virtual DeviceStatus Synchronize() = 0;
};

}  // namespace tavrin
