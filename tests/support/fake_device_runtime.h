// A DeviceRuntime for tests: device memory is host memory, every call is recorded, any call
// can be made to fail (once, or sticky until Recover() as a real device's fatal errors are),
// device memory has a size that allocations run out of,
// and launches go to a hook (tests/gpu/support/kernel_shim.h runs the real kernels there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/device_runtime.h"

namespace tavrin {

struct FakeCall {
  std::string op;    // "malloc", "free", "to_device", "to_device_2d", "memset", "to_host",
                     // "to_symbol", "launch", "sync", "meminfo", "enter", "leave", "recover"
  std::string name;  // kernel name of a launch
  std::size_t bytes = 0;
  const void* ptr = nullptr;  // device pointer of malloc/free/copies
  unsigned grid = 0;
  unsigned block = 0;
  std::size_t shared_bytes = 0;
  unsigned grid_y = 1;
};

class FakeDeviceRuntime : public DeviceRuntime {
 public:
  using LaunchHook = std::function<DeviceStatus(const KernelLaunch&)>;

  FakeDeviceRuntime();
  ~FakeDeviceRuntime() override;

  // --- set-up
  void SetDeviceCount(DeviceCount count) { m_count = count; }
  void SetProperties(DeviceProperties properties) { m_properties = properties; }
  // The n-th call (1-based) of that operation fails; 0 = never. A sticky failure makes every
  // later call fail as well until Recover(), as a kernel killed by a watchdog does.
  void FailMalloc(int nth) { m_fail_malloc = nth; }
  void FailSymbolCopy(int nth) { m_fail_symbol = nth; }
  void FailSynchronize(int nth, bool sticky = false) {
    m_fail_sync = nth;
    m_sync_sticky = sticky;
  }
  void FailCopyToHost(int nth) { m_fail_to_host = nth; }
  void FailLaunchOf(std::string name) { m_fail_launch = std::move(name); }
  // Recover() itself fails: the device stays unusable.
  void FailRecover() { m_fail_recover = true; }
  // Device memory: allocations beyond `bytes` in all fail with out of memory (default: the
  // properties' global memory). MemoryInfo() reports what is left, plus `overstated` bytes
  // that are not there (as another process may take memory between the query and the use).
  void SetDeviceMemory(std::size_t bytes, std::size_t overstated = 0) {
    m_memory = bytes;
    m_overstated = overstated;
  }
  // A __constant__ variable of `bytes` bytes known by the address `symbol`. With `host_storage`
  // the copies land in that host memory (kernels compiled for the host read it there);
  // otherwise the fake keeps its own.
  void AddSymbol(const void* symbol, std::size_t bytes, void* host_storage = nullptr);
  void SetLaunchHook(LaunchHook hook) { m_hook = std::move(hook); }

  // --- inspection
  const std::vector<FakeCall>& Calls() const { return m_calls; }
  int Count(const std::string& op) const;
  int LaunchCount(const std::string& kernel) const;
  std::vector<std::size_t> SymbolCopySizes() const;
  // Device pointers handed out and not yet freed.
  std::vector<const void*> LiveAllocations() const;
  // Every pointer ever handed out by Malloc, in order (null for zero-byte allocations).
  std::vector<const void*> AllocatedPointers() const;
  std::vector<const void*> FreedPointers() const;
  // The storage of a symbol (AddSymbol size), or null when unknown.
  std::byte* SymbolData(const void* symbol);
  // True when [ptr, ptr + bytes) lies inside one live allocation.
  bool InsideAllocation(const void* ptr, std::size_t bytes) const;

  // --- DeviceRuntime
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
  // Enter() calls not yet left.
  int EnterDepth() const { return m_enter_depth; }

 private:
  struct Symbol {
    std::vector<std::byte> own;
    std::byte* data = nullptr;
    std::size_t bytes = 0;
  };

  int Next(const std::string& op);
  void Record(FakeCall call) { m_calls.push_back(std::move(call)); }

  DeviceCount m_count{DeviceCountState::kOk, 1, {}, 13000, 13000};
  DeviceProperties m_properties{"Fake Device", std::size_t{1} << 30, 1500000, 8, 8, 6};
  int m_fail_malloc = 0;
  int m_fail_symbol = 0;
  int m_fail_sync = 0;
  bool m_sync_sticky = false;
  int m_fail_to_host = 0;
  bool m_fail_recover = false;
  std::size_t m_memory = 0;  // 0: the properties' global memory
  std::size_t m_overstated = 0;
  std::size_t m_live_total = 0;
  int m_enter_depth = 0;
  DeviceStatus m_sticky;  // an error every call returns until Recover()
  std::string m_fail_launch;
  LaunchHook m_hook;
  std::vector<FakeCall> m_calls;
  std::map<std::string, int> m_op_counts;
  std::map<const std::byte*, std::unique_ptr<std::byte[]>> m_live;
  std::map<const std::byte*, std::size_t> m_live_bytes;
  std::map<const void*, Symbol> m_symbols;
};

}  // namespace tavrin
