#include "tests/gpu/support/kernel_shim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

// Fibers need telling the sanitizers about their stacks.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SHIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_SHIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRIN_SHIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_SHIM_TSAN 1
#endif
#endif
#if TAVRIN_SHIM_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if TAVRIN_SHIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "gpu/kernel_steps.h"
#include "tests/gpu/support/cuda_shim.h"
#include "tests/gpu/support/mma_layout.h"

// Bounds of the sections that hold each module copy's __shared__ variables (the linker names
// them).
#define TAVRIN_SHIM_SECTION_BOUNDS(k)                               \
  extern "C" __attribute__((weak)) char __start_tavrin_shared##k[]; \
  extern "C" __attribute__((weak)) char __stop_tavrin_shared##k[];
TAVRIN_SHIM_SECTION_BOUNDS(0)
TAVRIN_SHIM_SECTION_BOUNDS(1)
TAVRIN_SHIM_SECTION_BOUNDS(2)
TAVRIN_SHIM_SECTION_BOUNDS(3)
#undef TAVRIN_SHIM_SECTION_BOUNDS

namespace tavrin::gpu {
const DeviceModule& ShimDeviceModuleCopy0();
const DeviceModule& ShimDeviceModuleCopy1();
const DeviceModule& ShimDeviceModuleCopy2();
const DeviceModule& ShimDeviceModuleCopy3();

const DeviceModule& ShimDeviceModule() {
  return ShimDeviceModuleCopy0();
}
}  // namespace tavrin::gpu

thread_local ShimDim3 threadIdx;
thread_local ShimDim3 blockIdx;
thread_local ShimDim3 blockDim;
thread_local ShimDim3 gridDim;

namespace tavrin::gpu_test {

namespace {

constexpr int kWarp = 32;
constexpr unsigned kMaxBlockThreads = 1024;

// Thrown out of a barrier to unwind the threads of a block that cannot go on.
struct BlockAbandoned {};

enum class Wait { kReady, kAtBlock, kAtWarp, kDone };

// A fiber's saved context. On x86-64 a switch saves the callee-saved registers and the
// floating-point control words on the stack it leaves (no system call, unlike swapcontext,
// which made a launch of 128 blocks of 256 threads take a second); elsewhere ucontext.
#if defined(__x86_64__)
extern "C" void tavrin_shim_switch(void** save, void* next);
asm(R"(
  .text
  .p2align 4
  .globl tavrin_shim_switch
  .type tavrin_shim_switch, @function
tavrin_shim_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tavrin_shim_switch, .-tavrin_shim_switch
)");

struct FiberContext {
  void* sp = nullptr;
};

// A fresh stack laid out as tavrin_shim_switch leaves one, returning into `entry` with the
// stack aligned as at a call.
void StartContext(FiberContext& c, char* stack, std::size_t size, void (*entry)()) {
  auto* top = reinterpret_cast<std::uint64_t*>((reinterpret_cast<std::uintptr_t>(stack) + size) &
                                               ~std::uintptr_t{15});
  std::uint32_t mxcsr = 0;
  std::uint16_t fpu_control = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_control));
  top[-1] = 0;  // entry never returns
  top[-2] = reinterpret_cast<std::uint64_t>(entry);
  for (int k = 3; k <= 8; ++k) top[-k] = 0;  // rbp, rbx, r12 .. r15
  top[-9] = mxcsr | static_cast<std::uint64_t>(fpu_control) << 32;
  c.sp = &top[-9];
}

void SwitchContext(FiberContext& from, FiberContext& to) {
  tavrin_shim_switch(&from.sp, to.sp);
}
#else
struct FiberContext {
  ucontext_t context{};
};

void StartContext(FiberContext& c, char* stack, std::size_t size, void (*entry)()) {
  getcontext(&c.context);
  c.context.uc_stack.ss_sp = stack;
  c.context.uc_stack.ss_size = size;
  c.context.uc_link = nullptr;
  makecontext(&c.context, entry, 0);
}

void SwitchContext(FiberContext& from, FiberContext& to) {
  swapcontext(&from.context, &to.context);
}
#endif

// A barrier of its own mutex. std::barrier waits through a process-wide table of waiters
// whose locks are shared by unrelated barriers, so ThreadSanitizer took every barrier of one
// block as ordering it after the blocks running beside it, and missed their races.
class Barrier {
 public:
  explicit Barrier(int count) : m_expected(count) {}

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned phase = m_phase;
    if (++m_arrived == m_expected) {
      Open();
      return;
    }
    m_opened.wait(lock, [&] { return m_phase != phase; });
  }

  // Arrives and leaves: later phases no longer wait for the caller.
  void arrive_and_drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_expected;
    if (m_arrived == m_expected) Open();
  }

 private:
  void Open() {
    m_arrived = 0;
    ++m_phase;
    m_opened.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_opened;
  int m_expected;
  int m_arrived = 0;
  unsigned m_phase = 0;
};

class BlockRunner;
thread_local BlockRunner* tl_run = nullptr;
thread_local int tl_thread = 0;

// Stack of one CUDA thread run as a fiber. Kernels keep a few registers' worth of locals;
// sanitizers enlarge frames several times over.
constexpr std::size_t kFiberStackBytes = 64 * 1024;

void FiberEntry();

// The blocks of one launch that run on one module copy, one after another on one OS thread.
class BlockRunner {
 public:
  BlockRunner(const KernelLaunch& launch, Schedule schedule, unsigned seed, int copy,
              std::vector<std::pair<unsigned, unsigned>> blocks,
              std::vector<std::unique_ptr<char[]>>& stacks, Barrier* rounds)
      : m_launch(launch),
        m_schedule(schedule),
        m_threads(static_cast<int>(launch.block)),
        m_seed(seed),
        m_copy(copy),
        m_blocks(std::move(blocks)),
        m_rounds(rounds),
        m_start(m_threads + 1),
        m_done(m_threads + 1),
        m_warp_barriers(static_cast<std::size_t>((m_threads + kWarp - 1) / kWarp)),
        m_warp_running(new std::atomic<int>[m_warp_barriers.size()]),
        m_mma(m_warp_barriers.size()),
        m_mma_turn(static_cast<std::size_t>(m_threads), 0),
        m_wait(static_cast<std::size_t>(m_threads), Wait::kReady),
        m_stacks(stacks) {}

  void Execute() {
    if (Ordered())
      RunOrdered();
    else
      RunConcurrent();
  }

  const std::string& Error() const { return m_error; }

  // The MMA of thread t's warp: each lane leaves its registers in the warp's exchange, all
  // wait for the warp, then each reads the others' and computes its own accumulators. Lanes
  // alternate between two exchanges, so a lane that is one MMA ahead writes where no lane
  // still reads (two ahead it cannot be: the warp waits for it at the next MMA).
  void Mma(int t, std::uint32_t a, std::uint32_t b, int* d0, int* d1) {
    const auto w = static_cast<std::size_t>(t / kWarp);
    const int lane = t % kWarp;
    unsigned char& turn = m_mma_turn[static_cast<std::size_t>(t)];
    MmaExchange& exchange = m_mma[w][turn];
    turn ^= 1;
    exchange.a[lane] = a;
    exchange.b[lane] = b;
    SyncWarp(t);
    const int running = Ordered() ? m_warp_live[w] : m_warp_running[w].load();
    if (running != kWarp)
      Fail("block (" + std::to_string(m_block_x) + ", " + std::to_string(m_block_y) +
           "): an MMA reached by " + std::to_string(running) + " of the 32 lanes of warp " +
           std::to_string(w));
    *d0 = MmaAndPopcResult(exchange.a, exchange.b, lane, 0, *d0);
    *d1 = MmaAndPopcResult(exchange.a, exchange.b, lane, 1, *d1);
  }

  void SyncBlock(int t) {
    if (Ordered())
      Yield(t, Wait::kAtBlock);
    else
      m_block_barrier->arrive_and_wait();
  }

  void SyncWarp(int t) {
    if (Ordered())
      Yield(t, Wait::kAtWarp);
    else
      m_warp_barriers[static_cast<std::size_t>(t / kWarp)]->arrive_and_wait();
  }

  // The body of fiber m_current (ordered schedules).
  void FiberMain() {
    FinishSwitch(nullptr);
    const int t = m_current;
    Invoke();
    m_wait[static_cast<std::size_t>(t)] = Wait::kDone;
    SwitchToScheduler(nullptr, &m_fibers[static_cast<std::size_t>(t)].context);  // no return
  }

 private:
  struct MmaExchange {
    std::uint32_t a[kMmaLanes];
    std::uint32_t b[kMmaLanes];
  };

  // The first error of the block's threads wins; the launch reports it.
  void Fail(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    if (m_error.empty()) m_error = error;
  }

  struct Fiber {
    char* stack = nullptr;
    FiberContext context;
    void* fake_stack = nullptr;  // AddressSanitizer's, while switched out
#if TAVRIN_SHIM_TSAN
    void* tsan = nullptr;
#endif
  };

  bool Ordered() const {
    return m_schedule != Schedule::kConcurrent;
  }

  void SetIndices(int t) {
    threadIdx = {static_cast<unsigned>(t), 0, 0};
    blockIdx = {m_block_x, m_block_y, 0};
    blockDim = {m_launch.block, 1, 1};
    gridDim = {m_launch.grid, m_launch.grid_y, 1};
    tl_run = this;
    tl_thread = t;
  }

  // Runs the kernel as the current thread; false when its block was abandoned.
  bool Invoke() {
    try {
      m_launch.invoke(m_launch.entry, m_launch.args.data());
    } catch (const BlockAbandoned&) {
      return false;  // the block is over; its error is recorded
    }
    return true;
  }

  // Before each block: fresh garbage in this copy's shared memory.
  void Prepare(unsigned x, unsigned y) {
    m_block_x = x;
    m_block_y = y;
    FillSharedWithGarbage(m_seed * 0x9E3779B97F4A7C15ull + y * 65536ull + x);
  }

  void FillSharedWithGarbage(std::uint64_t state) const {
    static char* const kBegin[kShimCopies] = {__start_tavrin_shared0, __start_tavrin_shared1,
                                              __start_tavrin_shared2, __start_tavrin_shared3};
    static char* const kEnd[kShimCopies] = {__stop_tavrin_shared0, __stop_tavrin_shared1,
                                            __stop_tavrin_shared2, __stop_tavrin_shared3};
    char* const begin = kBegin[m_copy];
    char* const end = kEnd[m_copy];
    if (begin == nullptr) return;
    state |= 1;
    for (char* p = begin; p < end; p += sizeof(state)) {
      state ^= state >> 12;  // xorshift64*
      state ^= state << 25;
      state ^= state >> 27;
      const std::uint64_t bits = state * 0x2545F4914F6CDD1Dull;
      std::memcpy(p, &bits, std::min<std::size_t>(sizeof(bits), static_cast<std::size_t>(end - p)));
    }
  }

  // --- kConcurrent: one std::thread per CUDA thread, a Barrier at every barrier.

  void RunConcurrent() {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(m_threads));
    for (int t = 0; t < m_threads; ++t) workers.emplace_back([this, t] { Work(t); });
    for (const auto& [x, y] : m_blocks) {
      // The blocks of a round start together, their threads all alive: ThreadSanitizer would
      // take a thread made after another one ended for that one, and miss their races.
      if (m_rounds != nullptr) m_rounds->arrive_and_wait();
      Prepare(x, y);
      m_block_barrier.emplace(m_threads);
      for (std::size_t w = 0; w < m_warp_barriers.size(); ++w) {
        const int lanes = std::min(kWarp, m_threads - static_cast<int>(w) * kWarp);
        m_warp_barriers[w].emplace(lanes);
        m_warp_running[w].store(lanes);
      }
      std::fill(m_mma_turn.begin(), m_mma_turn.end(), 0);
      m_start.arrive_and_wait();
      m_done.arrive_and_wait();
    }
    if (m_rounds != nullptr) m_rounds->arrive_and_drop();
    m_finished = true;
    m_start.arrive_and_wait();
  }

  void Work(int t) {
    for (;;) {
      m_start.arrive_and_wait();
      if (m_finished) return;
      SetIndices(t);
      Invoke();
      // An exited thread no longer holds up the barriers of the others.
      m_warp_running[static_cast<std::size_t>(t / kWarp)].fetch_sub(1);
      m_block_barrier->arrive_and_drop();
      m_warp_barriers[static_cast<std::size_t>(t / kWarp)]->arrive_and_drop();
      m_done.arrive_and_wait();
    }
  }

  // --- Ordered schedules: the CUDA threads as fibers on this thread, each run up to its next
  // barrier in schedule order; a barrier opens when all live threads it holds have reached it.

  void RunOrdered() {
    m_fibers.resize(static_cast<std::size_t>(m_threads));
#if TAVRIN_SHIM_TSAN
    m_scheduler_tsan = __tsan_get_current_fiber();
#endif
    // Stacks outlive the launch: most tests make many.
    while (m_stacks.size() < m_fibers.size())
      m_stacks.push_back(std::make_unique<char[]>(kFiberStackBytes));
    for (std::size_t t = 0; t < m_fibers.size(); ++t) {
      Fiber& f = m_fibers[t];
      f.stack = m_stacks[t].get();
#if TAVRIN_SHIM_TSAN
      f.tsan = __tsan_create_fiber(0);
#endif
    }
    for (const auto& [x, y] : m_blocks) {
      Prepare(x, y);
      RunOrderedBlock();
      if (!m_error.empty()) break;
    }
#if TAVRIN_SHIM_TSAN
    for (Fiber& f : m_fibers) __tsan_destroy_fiber(f.tsan);
#endif
  }

  void RunOrderedBlock() {
    std::fill(m_wait.begin(), m_wait.end(), Wait::kReady);
    m_abandoned = false;
    m_live = m_threads;
    m_at_block = 0;
    m_cursor = 0;
    m_warp_live.assign(m_warp_barriers.size(), 0);
    m_warp_at.assign(m_warp_barriers.size(), 0);
    std::fill(m_mma_turn.begin(), m_mma_turn.end(), 0);
    for (int t = 0; t < m_threads; ++t) ++m_warp_live[static_cast<std::size_t>(t / kWarp)];
    for (Fiber& f : m_fibers) StartContext(f.context, f.stack, kFiberStackBytes, &FiberEntry);
    for (;;) {
      const int next = NextReady();
      if (next >= 0) {
        SwitchToFiber(next);
        Settle(next);
        continue;
      }
      if (m_live == 0) return;
      Fail("block (" + std::to_string(m_block_x) + ", " + std::to_string(m_block_y) +
           "): threads wait at a barrier the rest of the block never reaches");
      m_abandoned = true;  // each waiting thread unwinds from its barrier
      for (int t = 0; t < m_threads; ++t)
        if (m_wait[static_cast<std::size_t>(t)] != Wait::kDone) SwitchToFiber(t);
      return;
    }
  }

  // Counts where thread t stopped, and opens the barriers it was the last live thread to reach
  // (an ended thread no longer holds a barrier up).
  void Settle(int t) {
    const auto w = static_cast<std::size_t>(t / kWarp);
    switch (m_wait[static_cast<std::size_t>(t)]) {
      case Wait::kDone:
        --m_live;
        --m_warp_live[w];
        break;
      case Wait::kAtBlock:
        ++m_at_block;
        break;
      case Wait::kAtWarp:
        ++m_warp_at[w];
        break;
      case Wait::kReady:
        break;
    }
    if (m_warp_live[w] > 0 && m_warp_at[w] == m_warp_live[w]) {
      const int first = static_cast<int>(w) * kWarp;
      Release(first, std::min(first + kWarp, m_threads), Wait::kAtWarp);
      m_warp_at[w] = 0;
    }
    if (m_live > 0 && m_at_block == m_live) {
      Release(0, m_threads, Wait::kAtBlock);
      m_at_block = 0;
    }
  }

  // Threads [first, last) waiting at `barrier` go on; the next pick starts among them.
  void Release(int first, int last, Wait barrier) {
    for (int u = first; u < last; ++u)
      if (m_wait[static_cast<std::size_t>(u)] == barrier)
        m_wait[static_cast<std::size_t>(u)] = Wait::kReady;
    const int rank = Lowest() ? first : m_threads - last;
    m_cursor = std::min(m_cursor, rank);
  }

  bool Lowest() const {
    return m_schedule != Schedule::kHighestFirst;
  }

  // The first ready thread in schedule order. Every thread before the cursor waits or has
  // ended, so each phase between barriers scans the block once.
  int NextReady() {
    for (; m_cursor < m_threads; ++m_cursor) {
      const int u = Lowest() ? m_cursor : m_threads - 1 - m_cursor;
      if (m_wait[static_cast<std::size_t>(u)] == Wait::kReady) return u;
    }
    return -1;
  }

  void Yield(int t, Wait wait) {
    m_wait[static_cast<std::size_t>(t)] = wait;
    Fiber& f = m_fibers[static_cast<std::size_t>(t)];
    SwitchToScheduler(&f.fake_stack, &f.context);
    FinishSwitch(f.fake_stack);
    if (m_abandoned) throw BlockAbandoned{};
  }

  void SwitchToFiber(int t) {
    m_current = t;
    SetIndices(t);
    Fiber& f = m_fibers[static_cast<std::size_t>(t)];
#if TAVRIN_SHIM_ASAN
    __sanitizer_start_switch_fiber(&m_scheduler_fake_stack, f.stack, kFiberStackBytes);
#endif
#if TAVRIN_SHIM_TSAN
    __tsan_switch_to_fiber(f.tsan, 0);
#endif
    SwitchContext(m_scheduler, f.context);
#if TAVRIN_SHIM_ASAN
    __sanitizer_finish_switch_fiber(m_scheduler_fake_stack, nullptr, nullptr);
#endif
  }

  // `fake_stack` null: the fiber is leaving for good.
  void SwitchToScheduler(void** fake_stack, FiberContext* from) {
#if TAVRIN_SHIM_ASAN
    __sanitizer_start_switch_fiber(fake_stack, m_scheduler_bottom, m_scheduler_size);
#else
    (void)fake_stack;
#endif
#if TAVRIN_SHIM_TSAN
    __tsan_switch_to_fiber(m_scheduler_tsan, 0);
#endif
    SwitchContext(*from, m_scheduler);
  }

  // First thing on a fiber's stack after a switch to it.
  void FinishSwitch(void* fake_stack) {
#if TAVRIN_SHIM_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, &m_scheduler_bottom, &m_scheduler_size);
#else
    (void)fake_stack;
#endif
  }

  const KernelLaunch& m_launch;
  const Schedule m_schedule;
  const int m_threads;
  const std::uint64_t m_seed;
  const int m_copy;
  const std::vector<std::pair<unsigned, unsigned>> m_blocks;
  Barrier* const m_rounds;  // kConcurrent with several copies: the copies start blocks together
  unsigned m_block_x = 0;
  unsigned m_block_y = 0;
  std::mutex m_error_mutex;
  std::string m_error;
  // kConcurrent
  bool m_finished = false;
  Barrier m_start;
  Barrier m_done;
  std::optional<Barrier> m_block_barrier;
  std::vector<std::optional<Barrier>> m_warp_barriers;
  std::unique_ptr<std::atomic<int>[]> m_warp_running;  // per warp, threads not ended
  // MMA exchanges, two per warp, and the one each thread uses next.
  std::vector<std::array<MmaExchange, 2>> m_mma;
  std::vector<unsigned char> m_mma_turn;
  // Ordered schedules
  std::vector<Wait> m_wait;
  std::vector<Fiber> m_fibers;
  std::vector<std::unique_ptr<char[]>>& m_stacks;
  int m_live = 0;      // threads of the block that have not ended
  int m_at_block = 0;  // of them, waiting at __syncthreads
  std::vector<int> m_warp_live;
  std::vector<int> m_warp_at;  // waiting at __syncwarp, per warp
  int m_cursor = 0;            // rank in schedule order where the next pick starts
  FiberContext m_scheduler;
  int m_current = 0;
  bool m_abandoned = false;
#if TAVRIN_SHIM_ASAN
  void* m_scheduler_fake_stack = nullptr;
  const void* m_scheduler_bottom = nullptr;
  std::size_t m_scheduler_size = 0;
#endif
#if TAVRIN_SHIM_TSAN
  void* m_scheduler_tsan = nullptr;
#endif
};

void FiberEntry() {
  tl_run->FiberMain();
}

DeviceStatus LaunchError(const KernelLaunch& launch, const std::string& what) {
  return DeviceStatus{9, std::string("shim ") + launch.name + ": " + what};
}

const gpu::DeviceModule& Copy(int copy) {
  static_assert(kShimCopies == 4, "one module copy per shim_module build");
  switch (copy) {
    case 1:
      return gpu::ShimDeviceModuleCopy1();
    case 2:
      return gpu::ShimDeviceModuleCopy2();
    case 3:
      return gpu::ShimDeviceModuleCopy3();
    default:
      return gpu::ShimDeviceModuleCopy0();
  }
}

// Every entry of a module, in field order, so that a kernel of copy 0 is found in the others.
constexpr std::size_t kModuleEntries = 10;
static_assert(sizeof(gpu::DeviceModule) == kModuleEntries * sizeof(const void*),
              "a new module entry must be listed in Entries()");
std::array<const void*, kModuleEntries> Entries(const gpu::DeviceModule& m) {
  return {reinterpret_cast<const void*>(m.tc_matrix_kernel),
          reinterpret_cast<const void*>(m.int_tc_matrix_kernel),
          reinterpret_cast<const void*>(m.exclude_self),
          reinterpret_cast<const void*>(m.get_max_tc_kernel),
          reinterpret_cast<const void*>(m.compute_tc_hist),
          reinterpret_cast<const void*>(m.add_byte),
          reinterpret_cast<const void*>(m.merge_slice_best),
          reinterpret_cast<const void*>(m.best_match),
          reinterpret_cast<const void*>(m.tensor_best_match),
          m.const_mag_array};
}

// `entry` of copy 0 as it is in copy `copy`; null when copy 0 has no such kernel.
const void* EntryInCopy(const void* entry, int copy) {
  const auto first = Entries(Copy(0));
  const auto other = Entries(Copy(copy));
  for (std::size_t k = 0; k < first.size(); ++k)
    if (first[k] == entry) return other[k];
  return nullptr;
}

}  // namespace

std::string ScheduleName(Schedule schedule) {
  switch (schedule) {
    case Schedule::kConcurrent:
      return "Concurrent";
    case Schedule::kLowestFirst:
      return "LowestFirst";
    case Schedule::kHighestFirst:
      return "HighestFirst";
  }
  return "";
}

KernelShim::KernelShim(FakeDeviceRuntime& runtime, Schedule schedule) : m_schedule(schedule) {
  const gpu::DeviceModule& module = Module();
  runtime.AddSymbol(module.const_mag_array, gpu::kConstMagEntries * sizeof(std::int32_t),
                    const_cast<void*>(module.const_mag_array));
  runtime.SetLaunchHook([this](const KernelLaunch& launch) { return Run(launch); });
}

KernelShim::~KernelShim() = default;

DeviceStatus KernelShim::Run(const KernelLaunch& launch) {
  if (launch.invoke == nullptr || launch.entry == nullptr)
    return LaunchError(launch, "not a kernel compiled for the host");
  if (launch.grid == 0 || launch.grid_y == 0 || launch.block == 0 ||
      launch.block > kMaxBlockThreads)
    return LaunchError(launch, "invalid configuration argument");
  if (launch.shared_bytes > kShimDynamicSharedBytes)
    return LaunchError(launch, "too much dynamic shared memory");
  if (EntryInCopy(launch.entry, 0) == nullptr)
    return LaunchError(launch, "not a kernel of the shim's module");

  // Blocks in schedule order, dealt out to the copies in turn.
  std::vector<std::pair<unsigned, unsigned>> order;
  for (unsigned y = 0; y < launch.grid_y; ++y)
    for (unsigned x = 0; x < launch.grid; ++x) order.emplace_back(x, y);
  if (m_schedule == Schedule::kHighestFirst) std::reverse(order.begin(), order.end());
  const int copies = static_cast<int>(std::min<std::size_t>(kShimCopies, order.size()));
  std::vector<std::vector<std::pair<unsigned, unsigned>>> dealt(static_cast<std::size_t>(copies));
  for (std::size_t k = 0; k < order.size(); ++k)
    dealt[k % static_cast<std::size_t>(copies)].push_back(order[k]);

  // Each copy's launch names its own kernel and reads its own constant memory, which the
  // runtime filled in copy 0.
  const unsigned seed = ++m_launches;
  std::vector<KernelLaunch> launches(static_cast<std::size_t>(copies), launch);
  for (int c = 1; c < copies; ++c) {
    launches[static_cast<std::size_t>(c)].entry = EntryInCopy(launch.entry, c);
    std::memcpy(const_cast<void*>(Copy(c).const_mag_array), Copy(0).const_mag_array,
                gpu::kConstMagEntries * sizeof(std::int32_t));
  }
  std::optional<Barrier> rounds;
  if (copies > 1 && m_schedule == Schedule::kConcurrent) rounds.emplace(copies);
  std::vector<std::unique_ptr<BlockRunner>> runners;
  for (int c = 0; c < copies; ++c) {
    const auto k = static_cast<std::size_t>(c);
    runners.push_back(std::make_unique<BlockRunner>(launches[k], m_schedule, seed, c,
                                                    std::move(dealt[k]), m_stacks[k],
                                                    rounds ? &*rounds : nullptr));
  }
  if (copies == 1) {
    runners[0]->Execute();
  } else {
    std::vector<std::jthread> threads;
    for (auto& runner : runners) threads.emplace_back([&runner] { runner->Execute(); });
  }
  for (const auto& runner : runners)
    if (!runner->Error().empty()) return LaunchError(launch, runner->Error());
  return {};
}

}  // namespace tavrin::gpu_test

void __syncthreads() {
  tavrin::gpu_test::tl_run->SyncBlock(tavrin::gpu_test::tl_thread);
}

void __syncwarp(unsigned mask) {
  (void)mask;
  tavrin::gpu_test::tl_run->SyncWarp(tavrin::gpu_test::tl_thread);
}

void ShimMmaAndPopc(std::uint32_t a, std::uint32_t b, int* d0, int* d1) {
  tavrin::gpu_test::tl_run->Mma(tavrin::gpu_test::tl_thread, a, b, d0, d1);
}

unsigned long long atomicMax(unsigned long long* address, unsigned long long value) {
  std::atomic_ref<unsigned long long> cell(*address);
  unsigned long long old = cell.load();
  while (old < value && !cell.compare_exchange_weak(old, value)) {
  }
  return old;
}
