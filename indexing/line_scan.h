// Line classification and bit packing for the Unity reader, with one kernel per instruction
// set picked once at run time. A kernel looks at one piece of a line (a line may arrive in
// several pieces when it spans read blocks) and does two things in a single pass without a
// branch per character:
//   - tells whether every character of the piece is '0' or '1';
//   - sets, for each '1' at index i of the piece, bit (bit_offset + i) of a packed
//     fingerprint: word (bit_offset + i) / 32, value 2^((bit_offset + i) % 32), as long as
//     bit_offset + i < 992. It never clears a bit. When the piece holds other characters the
//     bits it sets are unspecified: such a line is a separator and the caller drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// Words of a packed scratch row: 31 fingerprint words plus padding that a kernel may spill
// into (bits 992 and up are unspecified after a scan; callers mask them off).
inline constexpr int kScratchWords = 33;

enum class LineKernel { kPortable, kAvx2 };

// Returns true when all n characters of `piece` are '0' or '1' (true for n = 0).
// `words` has kScratchWords entries.
using LineScanFn = bool (*)(const char* piece, std::size_t n, std::uint64_t bit_offset,
                            std::uint32_t* words);

LineScanFn LineScanFunction(LineKernel kernel);
const char* LineKernelName(LineKernel kernel);  // "portable", "avx2"
// Kernels this CPU runs, slowest first.
std::vector<LineKernel> AvailableLineKernels();
// The fastest available kernel, unless TAVRIN_INDEX_KERNEL names another available one.
LineKernel DefaultLineKernel();
// Kernel named `name` if this CPU runs it.
bool ParseLineKernel(const std::string& name, LineKernel& kernel);

}  // namespace tavrin
