// Indexing throughput on a generated Unity file of a few hundred MB (TAVRIN_BENCH_MB, default
// 300) in the temp folder (TMPDIR; on /dev/shm the output's flush to disk costs nothing): a
// plain read of the file, the reader alone per line kernel and block size, both indexers end
// to end, and the write stage alone (into a sink that discards the bytes). The input is built
// from data/sample.txt when present (each copy with 4 bits flipped), otherwise from random
// fingerprints of about 20 % density, laid out as the sample is: a name line, 16 lines of 62
// bits, an empty line.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "indexing/unity_reader.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "sets/set_indexer.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Base fingerprints as bit strings: the sample's records, or random ones.
std::vector<std::string> BaseFingerprints(std::mt19937_64& rng) {
  std::vector<std::string> base;
  InputFile sample;
  if (sample.Open(std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt")) {
    FileByteSource source(sample);
    std::atomic<std::int32_t> progress{0};
    const UnityReadResult read = ReadUnityFingerprints(source, progress);
    for (std::size_t i = 0; i < read.records.size(); ++i) {
      std::string bits(FP_BITS, '0');
      for (int k = 0; k < FP_BITS; ++k) {
        if (read.records[i].m_words[k / 32] >> (k % 32) & 1u) bits[k] = '1';
      }
      base.push_back(bits);
    }
  }
  if (base.empty()) {
    std::bernoulli_distribution set(0.2);
    for (int i = 0; i < 1000; ++i) {
      std::string bits(FP_BITS, '0');
      for (char& c : bits) c = set(rng) ? '1' : '0';
      base.push_back(bits);
    }
  }
  return base;
}

constexpr std::size_t kLineLength = 62;

// The generated input, written once per run and removed at exit.
class BenchInput {
 public:
  static const BenchInput& Get() {
    static BenchInput input;
    return input;
  }
  const std::string& path() const { return m_path; }
  std::uint64_t bytes() const { return m_bytes; }
  std::size_t compounds() const { return m_compounds; }
  const std::string& origin() const { return m_origin; }

 private:
  BenchInput() {
    const char* mb = std::getenv("TAVRIN_BENCH_MB");
    const std::uint64_t target = (mb ? std::strtoull(mb, nullptr, 10) : 300) << 20;
    m_path = (fs::temp_directory_path() / ("tavrin_bench_" + std::to_string(::getpid()) + ".txt"));
    std::mt19937_64 rng(42);
    const std::vector<std::string> base = BaseFingerprints(rng);
    m_origin = base.size() == 1000 ? "random 20 %" : "data/sample.txt";
    std::uniform_int_distribution<int> bit(0, FP_BITS - 1);
    std::ofstream out(m_path, std::ios::binary);
    std::string record;
    while (m_bytes < target) {
      std::string bits = base[m_compounds % base.size()];
      for (int f = 0; f < 4; ++f) {
        char& c = bits[static_cast<std::size_t>(bit(rng))];
        c = c == '1' ? '0' : '1';
      }
      // The sample's layout: a name line, the bits in lines of 62, an empty line.
      record = testing::UnityRecord("CMPD " + std::to_string(m_compounds), bits, kLineLength);
      out << record;
      m_bytes += record.size();
      ++m_compounds;
    }
  }
  ~BenchInput() { std::remove(m_path.c_str()); }

  std::string m_path;
  std::uint64_t m_bytes = 0;
  std::size_t m_compounds = 0;
  std::string m_origin;
};

void Describe(benchmark::State& state) {
  const BenchInput& input = BenchInput::Get();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.bytes()));
  state.counters["MB"] = static_cast<double>(input.bytes()) / 1e6;
  state.counters["compounds"] = static_cast<double>(input.compounds());
  state.SetLabel(input.origin());
}

void BM_PlainRead(benchmark::State& state) {
  const BenchInput& input = BenchInput::Get();
  std::vector<char> buffer(std::size_t{1} << 20);
  for (auto _ : state) {
    InputFile file;
    file.Open(input.path());
    std::int64_t got = 0;
    while ((got = file.Read(buffer.data(), buffer.size())) > 0)
      benchmark::DoNotOptimize(buffer.data());
  }
  Describe(state);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadUnity(benchmark::State& state) {
  const BenchInput& input = BenchInput::Get();
  const auto kernel = static_cast<LineKernel>(state.range(0));
  bool available = false;
  for (LineKernel k : AvailableLineKernels()) available = available || k == kernel;
  if (!available) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  UnityReadOptions options;
  options.kernel = kernel;
  options.block_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  for (auto _ : state) {
    InputFile file;
    file.Open(input.path());
    FileByteSource source(file);
    std::atomic<std::int32_t> progress{0};
    const UnityReadResult read = ReadUnityFingerprints(source, progress, options);
    benchmark::DoNotOptimize(read.records.size());
  }
  Describe(state);
  state.SetLabel(std::string(LineKernelName(kernel)) + ", " + input.origin());
}
BENCHMARK(BM_ReadUnity)
    ->ArgNames({"kernel", "block_KiB"})
    ->Args({static_cast<int>(LineKernel::kPortable), 1024})
    ->Args({static_cast<int>(LineKernel::kAvx2), 256})
    ->Args({static_cast<int>(LineKernel::kAvx2), 1024})
    ->Args({static_cast<int>(LineKernel::kAvx2), 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <std::uint32_t kFormat>
void BM_Index(benchmark::State& state) {
  const BenchInput& input = BenchInput::Get();
  const std::string output = input.path() + ".lib";
  IndexingOptions options;
  options.kernel = LineKernelNamed(ReadEnvironmentSettings().index_kernel);
  for (auto _ : state) {
    std::atomic<std::int32_t> progress{0};
    CollectingSink sink;
    const IndexResult r =
        IndexUnityFile(kFormat, progress, state.range(0) != 0 ? ROLE_REFERENCE : ROLE_CANDIDATE,
                       input.path(), output, sink, options);
    if (!r.ok()) state.SkipWithError("indexing failed");
  }
  std::remove(output.c_str());
  Describe(state);
  // Whole-process peak: run one indexer alone (--benchmark_filter) to read it per indexer.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_RSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK_TEMPLATE(BM_Index, IFP_MAGIC)
    ->ArgName("reference")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Index, SPA_MAGIC)
    ->ArgName("reference")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Takes the bytes and forgets them: the write stage without the disk.
class DiscardSink : public ByteSink {
 public:
  bool Write(const void*, std::size_t n) override {
    m_bytes += n;
    return true;
  }
  std::string Error() const override { return {}; }
  std::uint64_t bytes() const { return m_bytes; }

 private:
  std::uint64_t m_bytes = 0;
};

// The write stage alone, from the input's records in library order (read once).
void BM_WriteStage(benchmark::State& state) {
  static const FpList records = [] {
    InputFile file;
    file.Open(BenchInput::Get().path());
    FileByteSource source(file);
    std::atomic<std::int32_t> progress{0};
    UnityReadResult read = ReadUnityFingerprints(source, progress);
    PutInLibraryOrder(read.records);
    return std::move(read.records);
  }();
  const std::uint32_t format = state.range(0) != 0 ? SPA_MAGIC : IFP_MAGIC;
  const LibraryRole role = state.range(1) != 0 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  std::uint64_t written = 0;
  for (auto _ : state) {
    DiscardSink sink;
    if (!WriteLibrary(records, format, role, sink).status.ok()) {
      state.SkipWithError("writing failed");
      break;
    }
    written += sink.bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  state.counters["compounds"] = static_cast<double>(records.size());
}
BENCHMARK(BM_WriteStage)
    ->ArgNames({"sparse", "reference"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Indexing into a library set (bounded memory: segments parsed on several threads, a spill by
// magnitude, two shards at a time), with and without each shard's names file. GB/s of Unity text
// over the wall time (total) and over the process's CPU time (per core busy).
void BM_IndexSet(benchmark::State& state) {
  const BenchInput& input = BenchInput::Get();
  const std::string set = input.path() + ".set";
  SetIndexOptions options;
  options.format = state.range(0) != 0 ? SPA_MAGIC : IFP_MAGIC;
  options.role = ROLE_CANDIDATE;
  options.shard_size = state.range(1);
  options.keep_names = state.range(2) != 0;
  options.kernel = LineKernelNamed(ReadEnvironmentSettings().index_kernel);
  double cpu = 0;
  double wall = 0;
  SetIndexResult r;
  for (auto _ : state) {
    std::atomic<std::int32_t> progress{0};
    CollectingSink sink;
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    r = IndexFileToSet(input.path(), set, options, progress, sink);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += ProcessCpuSeconds() - cpu0;
    if (!r.ok) state.SkipWithError("indexing failed");
  }
  for (const ShardInfo& shard : r.set.shards) {
    std::remove(shard.path.c_str());
    std::remove(NamesSidecarPath(shard.path).c_str());
  }
  std::remove(set.c_str());
  Describe(state);
  const double bytes = static_cast<double>(input.bytes()) * static_cast<double>(state.iterations());
  state.counters["GB/s_total"] = bytes / wall / 1e9;
  state.counters["GB/s_per_core"] = bytes / cpu / 1e9;
  state.counters["cores_busy"] = cpu / wall;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_RSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_IndexSet)
    ->ArgNames({"spa", "shard", "names"})
    ->Args({0, 100000, 1})
    ->Args({0, 100000, 0})
    ->Args({1, 100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
