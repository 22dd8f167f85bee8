// The thread fan-outs of the core: a fixed split of a range over threads, and chunks handed
// out one at a time to threads that take the next when done (for work of uneven cost). The
// caller's thread always works too; a thread that cannot be started is done without.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {

// Cores this machine reports, at least 1.
inline int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// `requested` threads, or all cores for 0 or less.
inline int ThreadsOrAll(int requested) {
  return requested > 0 ? requested : HardwareThreads();
}

// Calls fn(first, last) on min(n, threads) equal contiguous pieces of [0, n), each on its own
// thread, with first and last of n's type. A piece whose thread cannot be started runs on the
// caller's.
template <class Int, class Fn>
void ParallelRanges(Int n, int threads, Fn&& fn) {
  const std::int64_t pieces = std::min<std::int64_t>(n, std::max(threads, 1));
  if (pieces <= 1) {
    if (n > 0) fn(Int{0}, n);
    return;
  }
  auto bound = [&](std::int64_t p) { return static_cast<Int>(std::int64_t{n} * p / pieces); };
  std::vector<std::thread> pool;
  for (std::int64_t p = 1; p < pieces; ++p) {
    try {
      pool.emplace_back([&, p] { fn(bound(p), bound(p + 1)); });
    } catch (const std::system_error&) {
      fn(bound(p), bound(p + 1));
    }
  }
  fn(Int{0}, bound(1));
  for (std::thread& t : pool) t.join();
}

// Calls fn(first, last) on consecutive chunks of [0, n) of `chunk` items, with first and last
// of n's type, taken in order by up to `threads` threads as each finishes its last. With `tail`
// (0 < tail < chunk), the chunks taken once fewer than two per thread are left have `tail`
// items: work of uneven cost then ends in small pieces, and the threads finish together. Before
// taking a chunk a thread checks `cancel`; once it is set no chunk starts and the result is
// false. Fewer threads than asked (none could be started) still finish the work.
template <class Int, class Fn>
bool ParallelChunks(Int n, Int chunk, int threads, const std::atomic<bool>* cancel, Fn&& fn,
                    Int tail = 0) {
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stopped{false};
  const std::int64_t small = tail > 0 && tail < chunk && threads > 1 ? tail : chunk;
  const std::int64_t tail_from = std::int64_t{n} - 2 * std::int64_t{threads} * chunk;
  auto worker = [&] {
    for (;;) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        stopped = true;
        return;
      }
      std::int64_t first = next.load(std::memory_order_relaxed);
      std::int64_t size = 0;
      do {
        if (first >= n) return;
        size = first < tail_from ? chunk : small;
      } while (!next.compare_exchange_weak(first, first + size));
      fn(static_cast<Int>(first), static_cast<Int>(std::min<std::int64_t>(n, first + size)));
    }
  };
  const std::int64_t chunks = chunk > 0 ? (std::int64_t{n} + chunk - 1) / chunk : 0;
  const int extra = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), chunks)) - 1;
  std::vector<std::thread> pool;
  for (int t = 0; t < extra; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
  return !stopped;
}

}  // namespace tavrin
