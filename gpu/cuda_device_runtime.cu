#include "gpu/cuda_device_runtime.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <string>

namespace tavrin {

namespace {

// Every runtime call goes through here: success, or the call's name and the runtime's text.
// A failed call leaves a sticky or non-sticky error behind; reading it clears the latter so
// that it does not surface later at an unrelated call.
DeviceStatus Check(cudaError_t error, const char* call) {
  if (error == cudaSuccess) return {};
  (void)cudaGetLastError();
  return DeviceStatus{static_cast<int>(error),
                      std::string(call) + ": " + cudaGetErrorString(error)};
}

// The driver calls the own context needs, looked up once through the runtime.
struct DriverCalls {
  using DeviceGet = CUresult (*)(CUdevice*, int);
  using CtxCreate = CUresult (*)(CUcontext*, unsigned int, CUdevice);
  using CtxDestroy = CUresult (*)(CUcontext);
  using CtxPush = CUresult (*)(CUcontext);
  using CtxPop = CUresult (*)(CUcontext*);
  DeviceGet device_get = nullptr;
  CtxCreate create = nullptr;
  CtxDestroy destroy = nullptr;
  CtxPush push = nullptr;
  CtxPop pop = nullptr;
  DeviceStatus status;
};

template <typename Fn>
DeviceStatus Lookup(const char* symbol, Fn* fn) {
  void* entry = nullptr;
  cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
  // The signatures above are those of CUDA 4.0 (cuCtxCreate's of 3.2): ask for those.
#if CUDART_VERSION >= 12050
  const cudaError_t error =
      cudaGetDriverEntryPointByVersion(symbol, &entry, 4000, cudaEnableDefault, &found);
#else
  const cudaError_t error = cudaGetDriverEntryPoint(symbol, &entry, cudaEnableDefault, &found);
#endif
  if (error != cudaSuccess) return Check(error, "cudaGetDriverEntryPoint");
  if (found != cudaDriverEntryPointSuccess || entry == nullptr)
    return DeviceStatus{static_cast<int>(cudaErrorSymbolNotFound),
                        std::string("the CUDA driver has no ") + symbol};
  *fn = reinterpret_cast<Fn>(entry);
  return {};
}

const DriverCalls& Driver() {
  static const DriverCalls calls = [] {
    DriverCalls c;
    c.status = Lookup("cuDeviceGet", &c.device_get);
    if (c.status.Ok()) c.status = Lookup("cuCtxCreate", &c.create);
    if (c.status.Ok()) c.status = Lookup("cuCtxDestroy", &c.destroy);
    if (c.status.Ok()) c.status = Lookup("cuCtxPushCurrent", &c.push);
    if (c.status.Ok()) c.status = Lookup("cuCtxPopCurrent", &c.pop);
    return c;
  }();
  return calls;
}

DeviceStatus CheckDriver(CUresult result, const char* call) {
  if (result == CUDA_SUCCESS) return {};
  return DeviceStatus{static_cast<int>(result),
                      std::string(call) + ": driver error " + std::to_string(result)};
}

}  // namespace

DeviceCount CudaDeviceRuntime::GetDeviceCount() {
  int count = 0;
  const cudaError_t error = cudaGetDeviceCount(&count);
  DeviceCount result;
  result.count = count;
  (void)cudaDriverGetVersion(&result.driver_version);  // 0 when no driver is installed
  (void)cudaRuntimeGetVersion(&result.runtime_version);
  // No device and no driver are ordinary situations on a machine without an NVIDIA GPU; a
  // driver older than the runtime is the user's to update, so it is told apart.
  if (error == cudaErrorNoDevice || error == cudaErrorInsufficientDriver) {
    result.state = error == cudaErrorInsufficientDriver && result.driver_version > 0
                       ? DeviceCountState::kDriverTooOld
                       : DeviceCountState::kNoDevice;
    result.count = 0;
    (void)Check(error, "cudaGetDeviceCount");
    return result;
  }
  result.status = Check(error, "cudaGetDeviceCount");
  result.state = result.status.Ok() ? DeviceCountState::kOk : DeviceCountState::kError;
  if (!result.status.Ok()) result.count = 0;
  return result;
}

DeviceStatus CudaDeviceRuntime::SetDevice(int device) {
  return Check(cudaSetDevice(device), "cudaSetDevice");
}

DeviceStatus CudaDeviceRuntime::GetDeviceProperties(int device, DeviceProperties* properties) {
  cudaDeviceProp prop{};
  DeviceStatus status = Check(cudaGetDeviceProperties(&prop, device), "cudaGetDeviceProperties");
  if (!status.Ok()) return status;
  properties->name = prop.name;
  properties->total_global_mem = prop.totalGlobalMem;
  // Newer runtimes dropped the clock from the properties; the attribute still has it.
  int clock_khz = 0;
  if (Check(cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device),
            "cudaDeviceGetAttribute")
          .Ok())
    properties->clock_rate_khz = clock_khz;
  properties->multi_processor_count = prop.multiProcessorCount;
  properties->major = prop.major;
  properties->minor = prop.minor;
  return status;
}

DeviceStatus CudaDeviceRuntime::Malloc(void** device_ptr, std::size_t bytes) {
  *device_ptr = nullptr;
  if (bytes == 0) return {};
  return Check(cudaMalloc(device_ptr, bytes), "cudaMalloc");
}

DeviceStatus CudaDeviceRuntime::Free(void* device_ptr) {
  return Check(cudaFree(device_ptr), "cudaFree");
}

DeviceStatus CudaDeviceRuntime::CopyToDevice(void* device_dst, const void* host_src,
                                             std::size_t bytes) {
  return Check(cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice), "cudaMemcpy");
}

DeviceStatus CudaDeviceRuntime::CopyToDevice2D(void* device_dst, std::size_t dst_pitch,
                                               const void* host_src, std::size_t src_pitch,
                                               std::size_t row_bytes, std::size_t rows) {
  if (row_bytes == 0 || rows == 0) return {};
  return Check(cudaMemcpy2D(device_dst, dst_pitch, host_src, src_pitch, row_bytes, rows,
                            cudaMemcpyHostToDevice),
               "cudaMemcpy2D");
}

DeviceStatus CudaDeviceRuntime::Memset(void* device_dst, int value, std::size_t bytes) {
  if (bytes == 0) return {};
  return Check(cudaMemset(device_dst, value, bytes), "cudaMemset");
}

DeviceStatus CudaDeviceRuntime::CopyToHost(void* host_dst, const void* device_src,
                                           std::size_t bytes) {
  return Check(cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost), "cudaMemcpy");
}

DeviceStatus CudaDeviceRuntime::CopyToSymbol(const void* symbol, const void* host_src,
                                             std::size_t bytes, std::size_t offset) {
  return Check(cudaMemcpyToSymbol(symbol, host_src, bytes, offset, cudaMemcpyHostToDevice),
               "cudaMemcpyToSymbol");
}

DeviceStatus CudaDeviceRuntime::Launch(const KernelLaunch& launch) {
  const DeviceStatus status =
      Check(cudaLaunchKernel(launch.entry, dim3(launch.grid, launch.grid_y), dim3(launch.block),
                             const_cast<void**>(launch.args.data()), launch.shared_bytes, nullptr),
            "cudaLaunchKernel");
  if (status.Ok()) return status;
  return DeviceStatus{status.error, status.text + " (" + launch.name + ")"};
}

DeviceStatus CudaDeviceRuntime::Synchronize() {
  return Check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
}

DeviceStatus CudaDeviceRuntime::MemoryInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  return Check(cudaMemGetInfo(free_bytes, total_bytes), "cudaMemGetInfo");
}

DeviceStatus CudaDeviceRuntime::MakeContext() {
  const DriverCalls& driver = Driver();
  if (!driver.status.Ok()) return driver.status;
  // Device 0, as the query reported it; the runtime has initialised the driver by now.
  CUdevice device = 0;
  if (DeviceStatus status = CheckDriver(driver.device_get(&device, 0), "cuDeviceGet"); !status.Ok())
    return status;
  CUcontext context = nullptr;
  if (DeviceStatus status = CheckDriver(driver.create(&context, 0, device), "cuCtxCreate");
      !status.Ok())
    return status;
  // Made current by its creation: leave this thread's stack as it was.
  CUcontext popped = nullptr;
  (void)driver.pop(&popped);
  m_context = context;
  return {};
}

DeviceStatus CudaDeviceRuntime::Enter() {
  if (m_context == nullptr) {
    if (DeviceStatus status = MakeContext(); !status.Ok()) return status;
  }
  return CheckDriver(Driver().push(static_cast<CUcontext>(m_context)), "cuCtxPushCurrent");
}

void CudaDeviceRuntime::Leave() {
  CUcontext popped = nullptr;
  (void)Driver().pop(&popped);
}

DeviceStatus CudaDeviceRuntime::Recover() {
  const DriverCalls& driver = Driver();
  if (!driver.status.Ok()) return driver.status;
  // The poisoned context goes with all its memory; the primary context and the contexts of
  // other libraries in the process are never touched.
  CUcontext popped = nullptr;
  (void)driver.pop(&popped);
  if (m_context != nullptr) (void)driver.destroy(static_cast<CUcontext>(m_context));
  m_context = nullptr;
  (void)cudaGetLastError();
  if (DeviceStatus status = MakeContext(); !status.Ok()) return status;
  if (DeviceStatus status = Enter(); !status.Ok()) return status;
  // A device that cannot even allocate in a fresh context stays unusable.
  void* probe = nullptr;
  if (DeviceStatus status = Check(cudaMalloc(&probe, 256), "cudaMalloc"); !status.Ok())
    return status;
  return Check(cudaFree(probe), "cudaFree");
}

}  // namespace tavrin
