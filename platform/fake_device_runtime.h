// A DeviceRuntime for tests: device memory is host memory, every call is recorded, any call
// can be made to fail, and launches go to a hook (which may run the kernels on the host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_runtime.h"

namespace tavrin {

struct FakeCall {
  std::string op;    // "malloc", "free", "to_device", "to_host", "to_symbol", "launch", "sync"
  std::string name;  // kernel name of a launch
  std::size_t bytes = 0;
  const void* ptr = nullptr;  // device pointer of malloc/free/copies
  unsigned grid = 0;
  unsigned block = 0;
  std::size_t shared_bytes = 0;
};

class FakeDeviceRuntime : public DeviceRuntime {
 public:
  using LaunchHook = std::function<DeviceStatus(const KernelLaunch&)>;

  FakeDeviceRuntime();
  ~FakeDeviceRuntime() override;

  // --- set-up
  void SetDeviceCount(DeviceCount count) { m_count = count; }
  void SetProperties(DeviceProperties properties) { m_properties = properties; }
  // The n-th call (1-based) of that operation fails; 0 = never.
  void FailMalloc(int nth) { m_fail_malloc = nth; }
  void FailSymbolCopy(int nth) { m_fail_symbol = nth; }
  void FailSynchronize(int nth) { m_fail_sync = nth; }
  void FailCopyToHost(int nth) { m_fail_to_host = nth; }
  void FailLaunchOf(std::string name) { m_fail_launch = std::move(name); }
  // A __constant__ variable of `bytes` bytes known by the address `symbol`.
  void AddSymbol(const void* symbol, std::size_t bytes);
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
  // The fake's storage of a symbol (AddSymbol size), or null when unknown.
  std::byte* SymbolData(const void* symbol);

  // --- DeviceRuntime
  DeviceCount GetDeviceCount() override;
  DeviceStatus SetDevice(int device) override;
  DeviceStatus GetDeviceProperties(int device, DeviceProperties* properties) override;
  DeviceStatus Malloc(void** device_ptr, std::size_t bytes) override;
  DeviceStatus Free(void* device_ptr) override;
  DeviceStatus CopyToDevice(void* device_dst, const void* host_src, std::size_t bytes) override;
  DeviceStatus CopyToHost(void* host_dst, const void* device_src, std::size_t bytes) override;
  DeviceStatus CopyToSymbol(const void* symbol, const void* host_src, std::size_t bytes,
                            std::size_t offset) override;
  DeviceStatus Launch(const KernelLaunch& launch) override;
  DeviceStatus Synchronize() override;

 private:
  // True when [ptr, ptr + bytes) lies inside one live allocation.
  bool InsideAllocation(const void* ptr, std::size_t bytes) const;
  int Next(const std::string& op);

  DeviceCount m_count{DeviceCountState::kOk, 1, {}};
  DeviceProperties m_properties{"Fake Device", std::size_t{1} << 30, 1500000, 8};
  int m_fail_malloc = 0;
  int m_fail_symbol = 0;
  int m_fail_sync = 0;
  int m_fail_to_host = 0;
  std::string m_fail_launch;
  LaunchHook m_hook;
  std::vector<FakeCall> m_calls;
  std::map<std::string, int> m_op_counts;
  std::map<const std::byte*, std::unique_ptr<std::byte[]>> m_live;
  std::map<const std::byte*, std::size_t> m_live_bytes;
  std::map<const void*, std::vector<std::byte>> m_symbols;
};

}  // namespace tavrin
