#include "tests/support/fake_device_runtime.h"

#include <algorithm>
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

void FakeDeviceRuntime::AddSymbol(const void* symbol, std::size_t bytes, void* host_storage) {
  Symbol& s = m_symbols[symbol];
  s.bytes = bytes;
  if (host_storage != nullptr) {
    s.own.clear();
    s.data = static_cast<std::byte*>(host_storage);
  } else {
    s.own.assign(bytes, std::byte{kGarbage});
    s.data = s.own.data();
  }
  std::memset(s.data, kGarbage, bytes);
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
  return it == m_symbols.end() ? nullptr : it->second.data;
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
  *device_ptr = nullptr;
  if (!m_sticky.Ok() || nth == m_fail_malloc) {
    call.name = "failed";
    Record(call);
    return m_sticky.Ok() ? Failure("cudaMalloc") : m_sticky;
  }
  const std::size_t memory = m_memory > 0 ? m_memory : m_properties.total_global_mem;
  if (bytes > memory - std::min(memory, m_live_total)) {
    call.name = "failed";
    Record(call);
    return DeviceStatus{2, "cudaMalloc: out of memory"};
  }
  std::byte* p = nullptr;
  if (bytes > 0) {
    m_live_total += bytes;
    auto storage = std::make_unique<std::byte[]>(bytes);
    std::memset(storage.get(), kGarbage, bytes);
    p = storage.get();
    m_live_bytes[p] = bytes;
    m_live[p] = std::move(storage);
  }
  *device_ptr = p;
  call.ptr = p;
  Record(call);
  return {};
}

DeviceStatus FakeDeviceRuntime::Free(void* device_ptr) {
  Next("free");
  Record(FakeCall{"free", "", 0, device_ptr, 0, 0, 0});
  if (device_ptr == nullptr) return {};
  const auto* p = static_cast<const std::byte*>(device_ptr);
  if (m_live.erase(p) == 0) return DeviceStatus{1, "cudaFree: not an allocation"};
  m_live_total -= m_live_bytes[p];
  m_live_bytes.erase(p);
  return m_sticky;  // freed, as a real device frees when its context goes
}

DeviceStatus FakeDeviceRuntime::CopyToDevice(void* device_dst, const void* host_src,
                                             std::size_t bytes) {
  Next("to_device");
  Record(FakeCall{"to_device", "", bytes, device_dst, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (!InsideAllocation(device_dst, bytes)) return DeviceStatus{1, "cudaMemcpy: out of bounds"};
  if (bytes > 0) std::memcpy(device_dst, host_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToDevice2D(void* device_dst, std::size_t dst_pitch,
                                               const void* host_src, std::size_t src_pitch,
                                               std::size_t row_bytes, std::size_t rows) {
  Next("to_device_2d");
  Record(FakeCall{"to_device_2d", "", row_bytes * rows, device_dst, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (row_bytes == 0 || rows == 0) return {};
  if (row_bytes > dst_pitch || row_bytes > src_pitch ||
      !InsideAllocation(device_dst, dst_pitch * (rows - 1) + row_bytes))
    return DeviceStatus{1, "cudaMemcpy2D: out of bounds"};
  auto* dst = static_cast<std::byte*>(device_dst);
  const auto* src = static_cast<const std::byte*>(host_src);
  for (std::size_t r = 0; r < rows; ++r)
    std::memcpy(dst + r * dst_pitch, src + r * src_pitch, row_bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::Memset(void* device_dst, int value, std::size_t bytes) {
  Next("memset");
  Record(FakeCall{"memset", "", bytes, device_dst, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (!InsideAllocation(device_dst, bytes)) return DeviceStatus{1, "cudaMemset: out of bounds"};
  if (bytes > 0) std::memset(device_dst, value, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToHost(void* host_dst, const void* device_src,
                                           std::size_t bytes) {
  const int nth = Next("to_host");
  Record(FakeCall{"to_host", "", bytes, device_src, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (nth == m_fail_to_host) return Failure("cudaMemcpy");
  if (!InsideAllocation(device_src, bytes)) return DeviceStatus{1, "cudaMemcpy: out of bounds"};
  if (bytes > 0) std::memcpy(host_dst, device_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::CopyToSymbol(const void* symbol, const void* host_src,
                                             std::size_t bytes, std::size_t offset) {
  const int nth = Next("to_symbol");
  Record(FakeCall{"to_symbol", "", bytes, symbol, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (nth == m_fail_symbol) return Failure("cudaMemcpyToSymbol");
  auto it = m_symbols.find(symbol);
  if (it == m_symbols.end()) return DeviceStatus{13, "cudaMemcpyToSymbol: invalid symbol"};
  if (offset + bytes > it->second.bytes)
    return DeviceStatus{1, "cudaMemcpyToSymbol: out of bounds"};
  if (bytes > 0) std::memcpy(it->second.data + offset, host_src, bytes);
  return {};
}

DeviceStatus FakeDeviceRuntime::Launch(const KernelLaunch& launch) {
  Next("launch");
  FakeCall call{"launch", launch.name, 0, nullptr, launch.grid, launch.block, launch.shared_bytes};
  call.grid_y = launch.grid_y;
  Record(call);
  if (!m_sticky.Ok()) return m_sticky;
  if (launch.name == m_fail_launch) return Failure(std::string("launch of ") + launch.name);
  return m_hook ? m_hook(launch) : DeviceStatus{};
}

DeviceStatus FakeDeviceRuntime::Synchronize() {
  const int nth = Next("sync");
  Record(FakeCall{"sync", "", 0, nullptr, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  if (nth == m_fail_sync) {
    const DeviceStatus failure = Failure("cudaDeviceSynchronize");
    if (m_sync_sticky) m_sticky = failure;
    return failure;
  }
  return {};
}

DeviceStatus FakeDeviceRuntime::MemoryInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  Next("meminfo");
  Record(FakeCall{"meminfo", "", 0, nullptr, 0, 0, 0});
  if (!m_sticky.Ok()) return m_sticky;
  const std::size_t memory = m_memory > 0 ? m_memory : m_properties.total_global_mem;
  *total_bytes = m_properties.total_global_mem;
  *free_bytes = memory - std::min(memory, m_live_total) + m_overstated;
  return {};
}

DeviceStatus FakeDeviceRuntime::Enter() {
  Next("enter");
  Record(FakeCall{"enter", "", 0, nullptr, 0, 0, 0});
  ++m_enter_depth;
  return {};
}

void FakeDeviceRuntime::Leave() {
  Next("leave");
  Record(FakeCall{"leave", "", 0, nullptr, 0, 0, 0});
  --m_enter_depth;
}

DeviceStatus FakeDeviceRuntime::Recover() {
  Next("recover");
  Record(FakeCall{"recover", "", 0, nullptr, 0, 0, 0});
  if (m_fail_recover) return Failure("cuCtxCreate");
  // The poisoned context goes with all its memory.
  m_sticky = {};
  m_live.clear();
  m_live_bytes.clear();
  m_live_total = 0;
  return {};
}

}  // namespace tavrin
