// Host engine throughput on libraries of realistic chemistry: the bundled sample's
// fingerprints with a few bits moved to other positions (magnitudes kept), so the bit
// densities and the near-duplicate structure are those of real compounds.
//
//   build/bench/bench_engine                 short runs (1,000 x 20,000)
//   build/bench/bench_engine --big           adds 10,000 x 200,000
//   TAVRIN_SAMPLE=path/to/unity.txt ...      another Unity file as the source of compounds
//   build/bench/bench_engine --libraries REF CAND [--exclude-self]
//                                            adds files/...: two library files as indexed
//   search_related/..., search_files/...     best match, k = 10, T = 0.7, T = 0.5; 1 and 2
//                                            threads (found: the pairs a search handed over)
//   one_compound_blocks/...                  200 candidate blocks of one compound each, the
//                                            reference prepared once or by every block, and
//                                            the 200 as one block
//
// simd_* run the best kernel of the processor; avx2_* and avx512_sliced_* name theirs (skipped,
// with the reason, where the processor lacks it).
//
// Tc/s and ns/pair are wall-clock; Tc/cpu_s divides by the CPU time of all threads (per core,
// and steady while other jobs share the machine); counted is the share of pairs the bit-sliced
// kernels counted (the rest pruned).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "engine/host_engine.h"
#include "library/loader.h"
#include "tests/engine/library_builder.h"

namespace tavrin {
namespace {

using test::Fingerprint;

// Unity text: a fingerprint is a run of lines of '0'/'1' (bit 0 first); any other line ends it.
std::vector<Fingerprint> ReadUnity(const std::string& path) {
  std::ifstream in(path);
  std::vector<Fingerprint> fps;
  Fingerprint fp;
  std::size_t bits = 0;
  std::string line;
  auto finish = [&] {
    if (bits > 0) fps.push_back(fp);
    fp.reset();
    bits = 0;
  };
  while (std::getline(in, line)) {
    if (line.size() < 2 || line.find_first_not_of("01") != std::string::npos) {
      finish();
      continue;
    }
    for (const char ch : line) {
      if (bits < FP_BITS && ch == '1') fp.set(bits);
      ++bits;
    }
  }
  finish();
  return fps;
}

const std::vector<Fingerprint>& Sample() {
  static const std::vector<Fingerprint> sample = [] {
    const char* env = std::getenv("TAVRIN_SAMPLE");
    std::vector<Fingerprint> fps =
        ReadUnity(env != nullptr ? env : TAVRIN_SOURCE_DIR "/data/sample.txt");
    if (fps.empty()) {
      // Without the sample: random compounds of about 20 % density.
      std::mt19937 rng(1);
      fps = test::RandomFingerprints(5000, 0.2, rng);
    }
    return fps;
  }();
  return sample;
}

// `count` compounds: random sample compounds, each with 0 to 8 set bits moved elsewhere;
// a sorted library as the indexer writes it.
std::vector<Fingerprint> Derived(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto& sample = Sample();
  std::uniform_int_distribution<std::size_t> pick(0, sample.size() - 1);
  std::uniform_int_distribution<std::size_t> pos(0, FP_BITS - 1);
  std::uniform_int_distribution<int> moves(0, 8);  // 0: an exact copy, a duplicate
  std::vector<Fingerprint> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    Fingerprint fp = sample[pick(rng)];
    if (fp.any() && !fp.all()) {
      for (int m = moves(rng); m > 0; --m) {
        std::size_t from = pos(rng), to = pos(rng);
        while (!fp[from]) from = pos(rng);
        while (fp[to]) to = pos(rng);
        fp.reset(from);
        fp.set(to);
      }
    }
    out.push_back(fp);
  }
  test::SortByMagnitude(out);
  return out;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Pair {
  FingerprintLibrary ref, cand;
};

// --libraries REF CAND [--exclude-self]
std::string g_ref_path, g_cand_path;
bool g_files_exclude_self = false;

FingerprintLibrary LoadFile(const std::string& path, LibraryRole role) {
  LibraryHeader header;
  ReadLibraryHeader(path, header);
  FingerprintLibrary lib;
  CollectingSink sink;
  if (LoadFingerprintLibrary(path, header.nMagic, role, lib, sink) != LoadOutcome::kLoaded) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 sink.Texts().empty() ? "not loaded" : sink.Texts().front().c_str());
    std::exit(1);
  }
  return lib;
}

// kind 0: two libraries of related chemistry; kind 1: one library against itself, with the
// duplicates real libraries have; kind 2: the sample's two halves as they are (the libraries
// the RDKit side-by-side script compares).
const Pair& Libraries(std::uint32_t format, int kind, std::int64_t ncand, std::int64_t nref) {
  static std::map<std::tuple<std::uint32_t, int, std::int64_t, std::int64_t>, Pair> cache;
  auto key = std::tuple{format, kind, ncand, nref};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Pair p;
  if (kind == 3) {
    p.ref = LoadFile(g_ref_path, ROLE_REFERENCE);
    p.cand = LoadFile(g_cand_path, ROLE_CANDIDATE);
  } else if (kind == 0) {
    p.ref = test::BuildLibrary(Derived(static_cast<std::size_t>(nref), 11), format, ROLE_REFERENCE);
    p.cand =
        test::BuildLibrary(Derived(static_cast<std::size_t>(ncand), 22), format, ROLE_CANDIDATE);
  } else if (kind == 2) {
    const auto& sample = Sample();
    const auto half = static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::vector<Fingerprint> ref(sample.begin(), sample.begin() + half);
    std::vector<Fingerprint> cand(sample.begin() + half, sample.end());
    test::SortByMagnitude(ref);
    test::SortByMagnitude(cand);
    p.ref = test::BuildLibrary(ref, format, ROLE_REFERENCE);
    p.cand = test::BuildLibrary(cand, format, ROLE_CANDIDATE);
  } else {
    const auto fps = Derived(static_cast<std::size_t>(nref), 33);
    p.ref = test::BuildLibrary(fps, format, ROLE_REFERENCE);
    p.cand = test::BuildLibrary(fps, format, ROLE_CANDIDATE);
  }
  return cache.emplace(key, std::move(p)).first->second;
}

void RunEngine(benchmark::State& state, std::uint32_t format, int kind, const std::string& kernel,
               bool prune, int threads) {
  const Pair& libs =
      Libraries(format, kind, state.range(0), kind == 0 ? state.range(1) : state.range(0));
  const std::int64_t ncand = libs.cand.nCount;
  const std::int64_t nref = libs.ref.nCount;
  std::string error;
  std::atomic<std::int64_t> counted{0};
  HostEngineOptions options;
  options.kernel = kernel;
  options.threads = threads;
  options.prune = prune;
  options.pairs_counted = &counted;
  auto engine = MakeHostEngine(options, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  CompareRequest request;
  request.reference = libs.ref;
  request.candidate = libs.cand;
  request.exclude_self = kind == 1 || (kind == 3 && g_files_exclude_self);
  CompareResult result;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    result = engine->Compare(request);
    benchmark::DoNotOptimize(result.hist.data());
  }
  const double cpu_seconds = ProcessCpuSeconds() - cpu_start;
  if (result.code != CompareCode::kOk) {
    state.SkipWithError(result.message.c_str());
    return;
  }
  // Pruning must not change a result: check against the brute-force run once per setting.
  if (prune) {
    auto brute = MakeHostEngine({kernel, 0, false});
    const CompareResult expected = brute->Compare(request);
    if (expected.hist != result.hist || expected.best_index != result.best_index) {
      state.SkipWithError("pruned result differs from brute force");
    }
  }
  const double pairs = static_cast<double>(ncand) * static_cast<double>(nref);
  state.counters["Tc/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns/pair"] = benchmark::Counter(
      pairs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Per core, from the CPU time of all threads: stable while other jobs share the machine.
  state.counters["Tc/cpu_s"] =
      pairs * static_cast<double>(state.iterations()) / std::max(cpu_seconds, 1e-9);
  // Share of the pairs the bit-sliced kernels counted (the rest were pruned); 0 for others.
  state.counters["counted"] =
      static_cast<double>(counted.load()) / (pairs * static_cast<double>(state.iterations()));
  state.SetLabel(engine->Detail());
}

// A set of one-compound candidate shards against one reference: `blocks` blocks of one
// candidate each, with the reference prepared once for all of them ("prepared_once") or by each
// block for itself ("each_block"), against the same candidates as one library ("one_file").
void RunOneCompoundBlocks(benchmark::State& state, int mode) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  const Pair& libs = Libraries(IFP_MAGIC, 0, 1000, state.range(1));
  static std::map<std::size_t, std::vector<FingerprintLibrary>> cache;
  std::vector<FingerprintLibrary>& candidates = cache[blocks];
  if (candidates.empty()) {
    const std::vector<Fingerprint> fps = Derived(blocks, 44);
    for (const Fingerprint& fp : fps) {
      candidates.push_back(test::BuildLibrary({fp}, IFP_MAGIC, ROLE_CANDIDATE));
    }
    candidates.push_back(test::BuildLibrary(fps, IFP_MAGIC, ROLE_CANDIDATE));  // all in one
  }
  auto engine = MakeHostEngine({AvailableHostKernels().front(), 0, true});
  CompareRequest request;
  request.reference = libs.ref;
  auto compare = [&](const FingerprintLibrary& candidate, std::size_t first) {
    request.candidate = candidate;
    request.candidate_offset = static_cast<std::int64_t>(first);
    const CompareResult result = engine->CompareBlock(request);
    if (result.code != CompareCode::kOk) state.SkipWithError(result.message.c_str());
    benchmark::DoNotOptimize(result.best_tc.data());
  };
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (mode == 2) {
      compare(candidates.back(), 0);
      continue;
    }
    request.prepared = mode == 0 ? engine->Prepare(libs.ref) : nullptr;
    for (std::size_t b = 0; b < blocks; ++b) compare(candidates[b], b);
  }
  const double cpu_seconds = ProcessCpuSeconds() - cpu_start;
  state.counters["cpu_ms/candidate"] =
      cpu_seconds * 1e3 / static_cast<double>(blocks) / static_cast<double>(state.iterations());
  state.SetLabel(engine->Detail());
}

// A search against the best-match comparison of the same libraries (kind as Libraries()):
// "best" is CompareBlock, the others SearchBlock with a sink that only counts the pairs.
void RunSearch(benchmark::State& state, int kind, const std::string& what, int threads) {
  const Pair& libs = Libraries(IFP_MAGIC, kind, state.range(0), state.range(1));
  auto engine = MakeHostEngine({AvailableHostKernels().front(), threads, true});
  CompareRequest request;
  request.reference = libs.ref;
  request.candidate = libs.cand;
  request.exclude_self = kind == 3 && g_files_exclude_self;
  SearchQuery query;
  if (what == "k10") query.k = 10;
  if (what == "t07" || what == "t05") {
    query.has_threshold = true;
    query.threshold = what == "t07" ? 0.7f : 0.5f;
  }
  std::int64_t found = 0;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    found = 0;
    const CompareResult result =
        what == "best" ? engine->CompareBlock(request)
                       : engine->SearchBlock(request, query, [&](NeighbourBlock&& block) {
                           found += static_cast<std::int64_t>(block.reference.size());
                           return true;
                         });
    if (result.code != CompareCode::kOk) {
      state.SkipWithError(result.message.c_str());
      return;
    }
  }
  const double cpu_seconds = ProcessCpuSeconds() - cpu_start;
  const double pairs = static_cast<double>(libs.cand.nCount) * static_cast<double>(libs.ref.nCount);
  state.counters["Tc/cpu_s"] =
      pairs * static_cast<double>(state.iterations()) / std::max(cpu_seconds, 1e-9);
  state.counters["cpu_s"] = cpu_seconds / static_cast<double>(state.iterations());
  state.counters["found"] = static_cast<double>(found);
  state.SetLabel(engine->Detail());
}

void Register(bool big) {
  const std::string best = AvailableHostKernels().front();
  struct Setting {
    const char* name;
    std::string kernel;
    bool prune;
    int threads;
  };
  const std::vector<Setting> settings = {
      {"scalar_brute_1t", "scalar", false, 1},
      {"lookup_brute_1t", "avx2-lookup", false, 1},
      {"simd_brute_1t", best, false, 1},
      {"simd_brute_2t", best, false, 2},
      {"simd_pruned_1t", best, true, 1},
      {"simd_pruned_2t", best, true, 2},
      // Named kernels side by side, whichever is best here; one the processor lacks is skipped
      // with the engine's message.
      {"avx2_brute_1t", "avx2", false, 1},
      {"avx2_pruned_1t", "avx2", true, 1},
      {"avx512_sliced_brute_1t", "avx512-sliced", false, 1},
      {"avx512_sliced_pruned_1t", "avx512-sliced", true, 1},
  };
  for (const int mode : {0, 1, 2}) {
    const char* names[] = {"one_compound_blocks/prepared_once", "one_compound_blocks/each_block",
                           "one_compound_blocks/one_file"};
    benchmark::RegisterBenchmark(names[mode],
                                 [=](benchmark::State& st) { RunOneCompoundBlocks(st, mode); })
        ->ArgNames({"blocks", "ref"})
        ->Args({200, big ? 200000 : 20000})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* what : {"best", "k10", "t07", "t05"}) {
    for (const int threads : {1, 2}) {
      const std::string suffix = std::string(what) + "/" + std::to_string(threads) + "t";
      if (!g_ref_path.empty()) {
        benchmark::RegisterBenchmark(("search_files/" + suffix).c_str(),
                                     [=](benchmark::State& st) { RunSearch(st, 3, what, threads); })
            ->Args({0, 0})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark(("search_related/" + suffix).c_str(),
                                   [=](benchmark::State& st) { RunSearch(st, 0, what, threads); })
          ->ArgNames({"cand", "ref"})
          ->Args(big ? std::vector<std::int64_t>{10000, 200000}
                     : std::vector<std::int64_t>{1000, 20000})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  if (!g_ref_path.empty()) {
    for (const Setting& s : settings) {
      benchmark::RegisterBenchmark(
          ("files/" + std::string(s.name)).c_str(),
          [=](benchmark::State& st) { RunEngine(st, 0, 3, s.kernel, s.prune, s.threads); })
          ->Arg(0)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const std::uint32_t format : {IFP_MAGIC, SPA_MAGIC}) {
    for (const Setting& s : settings) {
      const std::string fmt = FormatName(format);
      auto* two = benchmark::RegisterBenchmark(
          ("related/" + fmt + "/" + s.name).c_str(),
          [=](benchmark::State& st) { RunEngine(st, format, 0, s.kernel, s.prune, s.threads); });
      two->ArgNames({"cand", "ref"})
          ->Args({1000, 20000})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      if (big) two->Args({10000, 200000})->Iterations(1);
      benchmark::RegisterBenchmark(
          ("sample_halves/" + fmt + "/" + s.name).c_str(),
          [=](benchmark::State& st) { RunEngine(st, format, 2, s.kernel, s.prune, s.threads); })
          ->Arg(0)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      auto* self = benchmark::RegisterBenchmark(
          ("self_with_duplicates/" + fmt + "/" + s.name).c_str(),
          [=](benchmark::State& st) { RunEngine(st, format, 1, s.kernel, s.prune, s.threads); });
      self->ArgNames({"n"})->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
      if (big) self->Arg(50000)->Iterations(1);
    }
  }
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  bool big = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0) {
      big = true;
    } else if (std::strcmp(argv[i], "--libraries") == 0 && i + 2 < argc) {
      tavrin::g_ref_path = argv[++i];
      tavrin::g_cand_path = argv[++i];
    } else if (std::strcmp(argv[i], "--exclude-self") == 0) {
      tavrin::g_files_exclude_self = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  tavrin::Register(big);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
