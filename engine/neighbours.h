// What a search keeps per candidate and how it decides what may still enter: neighbour lists
// ranked as every result is (Tc descending, equal Tc to the smaller reference index), and the
// smallest common counts that can reach a threshold or the last kept neighbour. Internal to the
// engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/host_kernels.h"
#include "engine/tanimoto.h"

namespace tavrin::detail {

struct Neighbour {
  float tc = 0.0f;
  std::int32_t j = -1;  // reference index within the block
  // The exact fraction c / u of tc, where the search knows it (bitmaps).
  std::int32_t c = 0;
  std::int32_t u = 1;
};

// Rank order: x before y (a function object, so that sorts and heaps inline it).
struct Before {
  bool operator()(const Neighbour& x, const Neighbour& y) const {
    return TakesOver(x.tc, x.j, y.tc, y.j);
  }
};

// The neighbours one candidate keeps: every pair offered (k = 0), or the first k in rank.
// Inline: the kernels offer every pair that passes their count, hundreds per candidate.
class NeighbourList {
 public:
  void Reset(std::int64_t k) {
    m_k = k;
    m_items.clear();
  }
  bool Full() const { return m_k > 0 && static_cast<std::int64_t>(m_items.size()) >= m_k; }
  // When Full(): the last kept in rank, which a new pair must go before.
  const Neighbour& Worst() const { return m_items.front(); }
  // Keeps `n` unless the list is full and n does not go before its worst. True when the list is
  // full after it and its worst changed: the bar to enter rose.
  bool Offer(const Neighbour& n) {
    const auto size = static_cast<std::int64_t>(m_items.size());
    if (m_k == 0 || size < m_k) {
      // Unordered until full: most lists fill from one slice, then are ordered once.
      m_items.push_back(n);
      if (size + 1 < m_k || m_k == 0) return false;
      if (Small()) {
        std::sort(m_items.begin(), m_items.end(), Worse{});
      } else {
        std::make_heap(m_items.begin(), m_items.end(), Before{});
      }
      return true;
    }
    if (!Before{}(n, m_items.front())) return false;
    if (Small()) {
      // Worst first: the old worst leaves, n goes in after every kept one it goes before.
      std::size_t i = 1;
      for (; i < m_items.size() && Before{}(n, m_items[i]); ++i) m_items[i - 1] = m_items[i];
      m_items[i - 1] = n;
    } else {
      std::pop_heap(m_items.begin(), m_items.end(), Before{});
      m_items.back() = n;
      std::push_heap(m_items.begin(), m_items.end(), Before{});
    }
    return true;
  }
  // Puts the kept neighbours in rank, best first, for Kept(); the list takes no more offers.
  void Sort() {
    if (Full() && Small()) {
      std::reverse(m_items.begin(), m_items.end());
    } else {
      std::sort(m_items.begin(), m_items.end(), Before{});
    }
  }
  const std::vector<Neighbour>& Kept() const { return m_items; }

 private:
  // Up to this k a full list is kept sorted worst first (an insertion moves a few entries);
  // above it, a heap with the worst on top.
  static constexpr std::int64_t kSmallK = 32;
  struct Worse {
    bool operator()(const Neighbour& x, const Neighbour& y) const { return Before{}(y, x); }
  };
  bool Small() const { return m_k <= kSmallK; }

  std::int64_t m_k = 0;
  std::vector<Neighbour> m_items;
};

// The smallest common count c for which a compound of magnitude a and any partner of magnitude
// >= bmin can reach Tc >= t (as floats), per magnitude pair; kNoCount where none can. Rows are
// made when first asked for, by any thread. All zero without a threshold.
class ThresholdCounts {
 public:
  ThresholdCounts(bool has_threshold, float threshold);
  int At(std::int32_t a, std::int32_t bmin);
  // Whether a pair of magnitudes a and b in [blo, bhi] can reach the threshold.
  bool Reachable(std::int32_t a, std::int32_t blo, std::int32_t bhi) const;
  // Whether a pair of this Tc passes the threshold.
  bool Passes(float tc) const { return !m_has || tc >= m_threshold; }

 private:
  bool m_has;
  bool m_active;  // a threshold above 0: counts and magnitudes matter
  float m_threshold;
  std::unique_ptr<std::once_flag[]> m_made;
  std::unique_ptr<std::unique_ptr<std::int16_t[]>[]> m_rows;  // by a, made when first asked
};

// The smallest common count for which a compound of magnitude a and a partner of magnitude
// >= bmin can go before the pair held as c / u: strictly above it (`strict`, when the partners
// all have larger indices), or at least equal to it. 0 when every pair may tie it.
int CountToEnter(std::int32_t c, std::int32_t u, std::int32_t a, std::int32_t bmin, bool strict);

}  // namespace tavrin::detail
