// Unity fingerprint text for tests and benchmarks: per compound a name line, then its bits as
// '0'/'1' digits, bit 0 first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "library/library_format.h"

namespace tavrin::testing {

// `length` digits, '1' at the positions in `set`.
inline std::string BitString(const std::vector<int>& set, std::size_t length = FP_BITS) {
  std::string bits(length, '0');
  for (int k : set) bits[static_cast<std::size_t>(k)] = '1';
  return bits;
}

// One compound: its name line and its bits on one line; with a `line_length`, the bits in lines
// of that many digits and an empty line after them, as the sample file lays them out.
inline std::string UnityRecord(const std::string& name, const std::string& bits,
                               std::size_t line_length = 0) {
  std::string text = name + "\n";
  if (line_length == 0) return text.append(bits).append("\n");
  for (std::size_t at = 0; at < bits.size(); at += line_length) {
    text.append(bits, at, line_length).push_back('\n');
  }
  return text.append("\n");
}

// Compounds named "compound 1", "compound 2"..., each with the bits of its list set, one line
// each, and the empty line that ends a file.
inline std::string UnityText(const std::vector<std::vector<int>>& compounds) {
  std::string text;
  int n = 0;
  for (const auto& set : compounds) {
    text += UnityRecord("compound " + std::to_string(++n), BitString(set));
  }
  return text + "\n";
}

}  // namespace tavrin::testing
