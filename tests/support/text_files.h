// Small text files for the tests of text input (molecules, FPS), plain or gzip-compressed.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::testing {

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline void WriteGzip(const std::filesystem::path& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

}  // namespace tavrin::testing
