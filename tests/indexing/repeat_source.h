// A generated input: `count` copies of `unit`, then `tail`, produced as it is read, so that
// inputs of many GB cost no memory or disk.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "indexing/unity_reader.h"

namespace tavrin {

class RepeatSource : public ByteSource {
 public:
  RepeatSource(std::string unit, std::uint64_t count, std::string tail = {})
      : m_unit(std::move(unit)), m_tail(std::move(tail)), m_units_bytes(m_unit.size() * count) {}
  std::uint64_t Length() const override { return m_units_bytes + m_tail.size(); }
  std::int64_t Read(char* buffer, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && m_pos < Length()) {
      const bool in_units = m_pos < m_units_bytes;
      const std::string& piece = in_units ? m_unit : m_tail;
      const auto at =
          static_cast<std::size_t>(in_units ? m_pos % m_unit.size() : m_pos - m_units_bytes);
      const std::size_t take = std::min(n - done, piece.size() - at);
      std::memcpy(buffer + done, piece.data() + at, take);
      done += take;
      m_pos += take;
    }
    return static_cast<std::int64_t>(done);
  }
  std::string Error() const override { return {}; }

 private:
  std::string m_unit;
  std::string m_tail;
  std::uint64_t m_units_bytes;
  std::uint64_t m_pos = 0;
};

}  // namespace tavrin
