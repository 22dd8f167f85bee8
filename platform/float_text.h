// A float as the shortest text that reads back as the same float (0.6f is "0.6", not
// "0.600000024"), for files people read and programs parse alike.
#pragma once

#include <charconv>
#include <string>

namespace tavrin {

inline std::string ShortestFloatText(float value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Appends it to `out` without a temporary string (files of billions of values).
inline void AppendShortestFloat(std::string& out, float value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

}  // namespace tavrin
