// Line classification and bit packing for the Unity reader, with one kernel per instruction
// set picked once at run time. A kernel walks a run of characters, a vector at a time
// without a branch per character, and stops at the first one that is neither '0' nor '1'
// (an LF ends a bit line there; anything else makes the line a separator). Finding the LF
// and classifying the line is one pass over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Words of a packed scratch row: 31 fingerprint words plus padding that a kernel may spill
// into (bits 992 and up are unspecified after a scan; callers mask them off).
inline constexpr int kScratchWords = 33;

enum class LineKernel { kPortable, kAvx2 };

// Returns m, the number of leading characters of `run` (n bytes) that are '0' or '1'. For
// each '1' at index i < m with bit_offset + i < 992 it sets bit bit_offset + i of the packed
// row `words` (kScratchWords entries): word (bit_offset + i) / 32, value
// 2^((bit_offset + i) % 32). It sets no other bit below 992 and clears none.
using LineScanFn = std::size_t (*)(const char* run, std::size_t n, std::uint64_t bit_offset,
                                   std::uint32_t* words);
// Set bits of a 31-word fingerprint (its magnitude).
using CountBitsFn = std::int32_t (*)(const std::uint32_t* words);

struct LineKernelOps {
  LineScanFn scan;
  CountBitsFn count_bits;
};
LineKernelOps LineKernelFunctions(LineKernel kernel);
const char* LineKernelName(LineKernel kernel);  // "portable", "avx2"
// Kernels this CPU runs, slowest first.
std::vector<LineKernel> AvailableLineKernels();
// The fastest available kernel.
LineKernel DefaultLineKernel();
// Kernel named `name` if this CPU runs it.
bool ParseLineKernel(const std::string& name, LineKernel& kernel);
// The kernel a user's setting names, or none (the default then) when the setting is empty,
// names no kernel or one this CPU cannot run.
std::optional<LineKernel> LineKernelNamed(const std::string& name);

}  // namespace tavrin
