// Typed kernel launches: the arguments are taken in the kernel's own parameter order and
// types (device_module.h), so no launch site spells the order out by hand.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/device_runtime.h"

namespace tavrin::gpu {

struct LaunchShape {
  unsigned grid = 1;    // blocks along x
  unsigned grid_y = 1;  // blocks along y
  unsigned block = 1;   // threads per block
  std::size_t shared_bytes = 0;
};

namespace detail {
// Calls a kernel compiled as a host function with its type-erased arguments.
template <typename... Params>
void InvokeOnHost(const void* entry, void* const* args) {
  auto* fn = reinterpret_cast<void (*)(Params...)>(const_cast<void*>(entry));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    fn(*static_cast<std::remove_reference_t<Params>*>(args[I])...);
  }
  (std::index_sequence_for<Params...>{});
}
}  // namespace detail

// Launches `entry` with `args`, converted to the kernel's parameter types. The runtime
// copies the values at the call, so they may live in this frame only.
template <typename... Params>
DeviceStatus LaunchKernel(DeviceRuntime& runtime, const char* name, void (*entry)(Params...),
                          const LaunchShape& shape, std::type_identity_t<Params>... args) {
  std::tuple<Params...> values{args...};
  KernelLaunch launch;
  launch.name = name;
  launch.entry = reinterpret_cast<const void*>(entry);
  launch.grid = shape.grid;
  launch.grid_y = shape.grid_y;
  launch.block = shape.block;
  launch.shared_bytes = shape.shared_bytes;
  launch.args = std::apply([](auto&... v) { return std::vector<void*>{&v...}; }, values);
  launch.invoke = &detail::InvokeOnHost<Params...>;
  return runtime.Launch(launch);
}

}  // namespace tavrin::gpu
