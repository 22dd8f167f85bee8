#include "engine/neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "library/library_format.h"

namespace tavrin::detail {

namespace {

constexpr std::int32_t kMagnitudes = FP_BITS + 1;

// An upper bound of the float Tc of any pair of magnitudes a and b >= bmin with c common bits:
// c / (a + bmin - c), which only grows with c (and is taken as unbounded past a zero union).
float CountBound(std::int32_t a, std::int32_t bmin, std::int32_t c) {
  const std::int32_t u = a + bmin - c;
  if (u <= 0) return c > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  return FractionTc(c, u);
}

}  // namespace

ThresholdCounts::ThresholdCounts(bool has_threshold, float threshold)
    : m_has(has_threshold), m_active(has_threshold && threshold > 0.0f), m_threshold(threshold) {
  if (!m_active) return;
  m_made = std::make_unique<std::once_flag[]>(kMagnitudes);
  m_rows = std::make_unique<std::unique_ptr<std::int16_t[]>[]>(kMagnitudes);
}

int ThresholdCounts::At(std::int32_t a, std::int32_t bmin) {
  if (!m_active) return 0;
  std::call_once(m_made[a], [&] {
    // The count needed only grows with bmin: one sweep of both.
    m_rows[a] = std::make_unique<std::int16_t[]>(kMagnitudes);
    std::int16_t* row = m_rows[a].get();
    std::int32_t c = 0;
    for (std::int32_t b = 0; b < kMagnitudes; ++b) {
      while (c <= a && !(CountBound(a, b, c) >= m_threshold)) ++c;
      row[b] = static_cast<std::int16_t>(c <= a ? c : kNoCount);
    }
  });
  return m_rows[a][bmin];
}

bool ThresholdCounts::Reachable(std::int32_t a, std::int32_t blo, std::int32_t bhi) const {
  if (!m_active) return true;
  const Fraction bound = MagnitudeBound(a, blo, bhi);
  return FractionTc(bound.c, bound.u) >= m_threshold;
}

int CountToEnter(std::int32_t c, std::int32_t u, std::int32_t a, std::int32_t bmin, bool strict) {
  // x / (a + bmin - x) against c / u: x (u + c) against c (a + bmin). Exact in 64 bits.
  const std::int64_t num = std::int64_t{c} * (a + bmin);
  const std::int64_t den = std::int64_t{u} + c;
  const std::int64_t need = strict ? num / den + 1 : (num + den - 1) / den;
  return static_cast<int>(std::min<std::int64_t>(need, kNoCount));
}

}  // namespace tavrin::detail
