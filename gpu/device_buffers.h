// Device memory of one pipeline call: whatever was allocated is freed on every return.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

#include "gpu/device_runtime.h"

namespace tavrin::gpu {

template <int kCount>
class DeviceBuffers {
 public:
  // `free_order`: the order the buffers are freed in (all of them).
  DeviceBuffers(DeviceRuntime& runtime, std::initializer_list<int> free_order)
      : m_runtime(runtime) {
    int k = 0;
    for (int b : free_order) m_free_order[static_cast<std::size_t>(k++)] = b;
  }
  DeviceBuffers(const DeviceBuffers&) = delete;
  DeviceBuffers& operator=(const DeviceBuffers&) = delete;
  ~DeviceBuffers() {
    for (int b : m_free_order) {
      const auto k = static_cast<std::size_t>(b);
      if (m_held[k]) (void)m_runtime.Free(m_ptr[k]);
    }
  }

  DeviceStatus Allocate(int b, std::size_t bytes) {
    void* p = nullptr;
    DeviceStatus status = m_runtime.Malloc(&p, bytes);
    if (status.Ok()) {
      m_ptr[static_cast<std::size_t>(b)] = p;
      m_held[static_cast<std::size_t>(b)] = true;
    }
    return status;
  }

  template <typename T>
  T* Get(int b) const {
    return static_cast<T*>(m_ptr[static_cast<std::size_t>(b)]);
  }

 private:
  DeviceRuntime& m_runtime;
  std::array<int, kCount> m_free_order{};
  std::array<void*, kCount> m_ptr{};
  std::array<bool, kCount> m_held{};
};

}  // namespace tavrin::gpu
