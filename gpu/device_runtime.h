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
// "no driver installed": neither is a fault of the program. kDriverTooOld: a driver is
// installed but supports an older CUDA than the runtime this program was built with.
enum class DeviceCountState { kOk, kNoDevice, kDriverTooOld, kError };

struct DeviceCount {
  DeviceCountState state = DeviceCountState::kNoDevice;
  int count = 0;
  DeviceStatus status;  // the runtime's error when state == kError
  // CUDA versions as 1000 * major + 10 * minor (12020 = 12.2); 0 = no driver installed.
  int driver_version = 0;
  int runtime_version = 0;
};

struct DeviceProperties {
  std::string name;
  std::size_t total_global_mem = 0;  // bytes
  int clock_rate_khz = 0;
  int multi_processor_count = 0;
  int major = 0;  // compute capability
  int minor = 0;
};

// One launch in the default stream. `args` holds the address of each kernel parameter in
// order, as the runtime's launch call expects; gpu/kernel_launch.h builds it from a typed
// kernel entry, so the order is the kernel's own.
struct KernelLaunch {
  const char* name = "";         // the kernel's name, for fakes and messages
  const void* entry = nullptr;   // the kernel's host-side entry
  unsigned grid = 0;             // blocks along x
  unsigned grid_y = 1;           // blocks along y
  unsigned block = 0;            // threads per block
  std::size_t shared_bytes = 0;  // dynamic shared memory per block
  std::vector<void*> args;
  // Calls `entry` as a host function with `args`: for kernels compiled as host code (tests).
  void (*invoke)(const void* entry, void* const* args) = nullptr;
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
  // `rows` rows of `row_bytes` each, `src_pitch` bytes apart on the host and `dst_pitch`
  // bytes apart on the device.
  virtual DeviceStatus CopyToDevice2D(void* device_dst, std::size_t dst_pitch, const void* host_src,
                                      std::size_t src_pitch, std::size_t row_bytes,
                                      std::size_t rows) = 0;
  // Sets `bytes` bytes of device memory to `value`.
  virtual DeviceStatus Memset(void* device_dst, int value, std::size_t bytes) = 0;
  virtual DeviceStatus CopyToHost(void* host_dst, const void* device_src, std::size_t bytes) = 0;
  // Copies into a __constant__ variable, `symbol` being its host-side address.
  virtual DeviceStatus CopyToSymbol(const void* symbol, const void* host_src, std::size_t bytes,
                                    std::size_t offset) = 0;
  virtual DeviceStatus Launch(const KernelLaunch& launch) = 0;
  // Waits for all work issued so far; reports errors of kernels that already ran.
  virtual DeviceStatus Synchronize() = 0;
  // Free and total device memory, in bytes.
  virtual DeviceStatus MemoryInfo(std::size_t* free_bytes, std::size_t* total_bytes) = 0;

  // The device work of one comparison runs between Enter() and Leave(), on one thread: the
  // real runtime makes the program's own device context current there (never the process's
  // primary context, which other GPU libraries in the process share) and gives the thread's
  // former context back at Leave().
  virtual DeviceStatus Enter() = 0;
  virtual void Leave() = 0;
  // After an error that poisons the program's context (a kernel killed by a watchdog, a bad
  // address): drops that context with all its memory and makes a fresh one, leaving every
  // other context of the process alone. Not ok: the device stays unusable until the process
  // restarts. Called between Enter() and Leave().
  virtual DeviceStatus Recover() = 0;
};

}  // namespace tavrin
