#include "platform/fake_device_runtime.h"

#include <cstring>

namespace tavrin {

namespace {
// Freshly allocated device memory is not zeroed; a pattern makes reads of it show up.
constexpr unsigned char kGarbage = 0xCD;

DeviceStatus Failure(const std::string& what) {
  return DeviceStatus{2, what + ": injected failure"};
}
}  // namespace

FakeDeviceRuntime::FakeDeviceRuntime() = default;
FakeDeviceRuntime::~FakeDeviceRuntime() = default;

void FakeDeviceRuntime::AddSymbol(const void* symbol, std::size_t bytes) {
  m_symbols[symbol].assign(bytes, std::byte{kGarbage});
}

int FakeDeviceRuntime::Count(const std::string& op) const {
  auto it = m_op_counts.find(op);
  return it == m_op_counts.end() ? 0 : it->second;
}

int FakeDeviceRuntime::LaunchCount(const std::string& kernel) const {
  int n = 0;
  for (const auto& call : m_calls) n += call.op == "launch" && call.name == kernel;
  return n;
}

std::vector<std::size_t> FakeDeviceRuntime::SymbolCopySizes() const {
  std::vector<std::size_t> sizes;
  for (const auto& call : m_calls)
    if (call.op == "to_symbol") sizes.push_back(call.bytes);
  return sizes;
}

std::vector<const void*> FakeDeviceRuntime::LiveAllocations() const {
  std::vector<const void*> live;
  for (const auto& [ptr, storage] : m_live) live.push_back(ptr);
  return live;
}

std::vector<const void*> FakeDeviceRuntime::AllocatedPointers() const {
  std::vector<const void*> out;
  for (const auto& call : m_calls)
    if (call.op == "malloc" && call.name.empty()) out.push_back(call.ptr);
  return out;
}

std::vector<const void*> FakeDeviceRuntime::FreedPointers() const {
  std::vector<const void*> out;
  for (const auto& call : m_calls)
    if (call.op == "free") out.push_back(call.ptr);
  return out;
}

std::byte* FakeDeviceRuntime::SymbolData(const void* symbol) {
  auto it = m_symbols.find(symbol);
  return it == m_symbols.end() ? nullptr : it->second.data();
}

int FakeDeviceRuntime::Next(const std::string& op) {
  return ++m_op_counts[op];
}

bool FakeDeviceRuntime::InsideAllocation(const void* ptr, std::size_t bytes) const {
  if (bytes == 0) return true;
  const auto* p = static_cast<const std::byte*>(ptr);
  auto it = m_live_bytes.upper_bound(p);
  if (it == m_live_bytes.begin()) return false;
  --it;
  return p >= it->first && p + bytes <= it->first + it->second;
}

DeviceCount FakeDeviceRuntime::GetDeviceCount() {
  Next("count");
  return m_count;
}

DeviceStatus FakeDeviceRuntime::SetDevice(int device) {
  Next("set_device");
  if (device < 0 || device >= m_count.count) return DeviceStatus{101, "invalid device ordinal"};
  return {};
}

DeviceStatus FakeDeviceRuntime::GetDeviceProperties(int device, DeviceProperties* properties) {
  Next("properties");
  if (device < 0 || device >= m_count.count) return DeviceStatus{101, "invalid device ordinal"};
  *properties = m_properties;
  return {};
}

DeviceStatus FakeDeviceRuntime::Malloc(void** device_ptr, std::size_t bytes) {
  const int nth = Next("malloc");
  FakeCall call{"malloc", "", bytes, nullptr, 0, 0, 0};
  if (nth == m_fail_malloc) {
    *device_ptr = nullptr;
    call.name = "failed";
    m_calls.push_back(call);
    return Failure("cudaMalloc");
  }
  std::byte* p = nullptr;
  if (bytes > 0) {
    auto storage = std::make_unique<std::byte[]>(bytes);
    std::memset(storage.get(), kGarbage, bytes);
    p = storage.get();
    m_live_bytes[p] = bytes;
    m_live[p] = std::move(storage);
  }
  *device_ptr = p;
  call.ptr = p;
  m_calls.push_back(call);
  return {};
}

DeviceStatus FakeDeviceRuntime::Free(void* device_ptr) {
  Next("free");
  m_calls.push_back(FakeCall{"free", "", 0, device_ptr, 0, 0, 0});
  if (device_ptr == nullptr) return {};
  const auto* p = static_cast<const std::byte*>(device_ptr);
  if (m_live.erase(p) == 0) return DeviceStatus{1, "cudaFree: not an allocation"};
  m_live_bytes.erase(p);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToDevice(void* device_dst, const void* host_src,
                                             std::size_t bytes) {
  Next("to_device");
  m_calls.push_back(FakeCall{"to_device", "", bytes, device_dst, 0, 0, 0});
  if (!InsideAllocation(device_dst, bytes)) return DeviceStatus{1, "cudaMemcpy: out of bounds"};
  if (bytes > 0) std::memcpy(device_dst, host_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToHost(void* host_dst, const void* device_src,
                                           std::size_t bytes) {
  const int nth = Next("to_host");
  m_calls.push_back(FakeCall{"to_host", "", bytes, device_src, 0, 0, 0});
  if (nth == m_fail_to_host) return Failure("cudaMemcpy");
  if (!InsideAllocation(device_src, bytes)) return DeviceStatus{1, "cudaMemcpy: out of bounds"};
  if (bytes > 0) std::memcpy(host_dst, device_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToSymbol(const void* symbol, const void* host_src,
                                             std::size_t bytes, std::size_t offset) {
  const int nth = Next("to_symbol");
  m_calls.push_back(FakeCall{"to_symbol", "", bytes, symbol, 0, 0, 0});
  if (nth == m_fail_symbol) return Failure("cudaMemcpyToSymbol");
  auto it = m_symbols.find(symbol);
  if (it == m_symbols.end()) return DeviceStatus{13, "cudaMemcpyToSymbol: invalid symbol"};
  if (offset + bytes > it->second.size())
    return DeviceStatus{1, "cudaMemcpyToSymbol: out of bounds"};
  if (bytes > 0) std::memcpy(it->second.data() + offset, host_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::Launch(const KernelLaunch& launch) {
  Next("launch");
  m_calls.push_back(
      FakeCall{"launch", launch.name, 0, nullptr, launch.grid, launch.block, launch.shared_bytes});
  if (launch.name == m_fail_launch) return Failure(std::string("launch of ") + launch.name);
  return m_hook ? m_hook(launch) : DeviceStatus{};
}

DeviceStatus FakeDeviceRuntime::Synchronize() {
  const int nth = Next("sync");
  m_calls.push_back(FakeCall{"sync", "", 0, nullptr, 0, 0, 0});
  if (nth == m_fail_sync) return Failure("cudaDeviceSynchronize");
  return {};
}

}  // namespace tavrin
