// Loading a ~1 GB library from the page cache against a plain read of the same file (what
// `cat FILE > /dev/null` does). Files are written once into a temporary folder and removed
// at exit. TAVRIN_BENCH_LOADER_MB sets the library size (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/library_content.h"
#include "library/library_file.h"
#include "library/loader.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

struct BenchFiles {
  fs::path dir;
  std::string candidate;
  std::string reference;
  std::int32_t count = 0;

  BenchFiles() {
    const char* mb_env = std::getenv("TAVRIN_BENCH_LOADER_MB");
    const std::uint64_t mb = mb_env ? std::strtoull(mb_env, nullptr, 10) : 1024;
    // 4 bytes of magnitude + 31 words per compound; an odd count leaves reference padding.
    count = static_cast<std::int32_t>((mb << 20) / (4 * (FP_WORDS + 1))) | 1;
    dir = fs::temp_directory_path() / ("tavrin_bench_loader_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    candidate = (dir / "candidate.ifp").string();
    reference = (dir / "reference.ifp").string();
    Write(candidate, 0);
    Write(reference, 1);
  }
  ~BenchFiles() { fs::remove_all(dir); }

  // Word s of compound j: scattered bits, the same in either layout, so the magnitudes can be
  // counted first and the rows written after, in either order, as the loader's content check
  // wants them.
  static std::uint32_t Word(std::uint64_t j, std::uint64_t s) {
    std::uint64_t x = (j * FP_WORDS + s + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint32_t>(x >> 32);
  }

  void Write(const std::string& path, std::uint8_t kind) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const auto header = EncodeLibraryHeader({IFP_MAGIC, kind, count, FP_WORDS});
    bool ok = ::write(fd, header.data(), header.size()) == kHeaderBytes;
    std::vector<std::uint32_t> block;
    block.reserve(1 << 20);
    const auto flush = [&](bool last) {
      if (ok && (last || block.size() == block.capacity())) {
        const auto bytes = static_cast<ssize_t>(block.size() * 4);
        ok = ::write(fd, block.data(), block.size() * 4) == bytes;
        block.clear();
      }
    };
    const auto n = static_cast<std::uint64_t>(count);
    for (std::uint64_t j = 0; j < n; ++j) {
      std::uint32_t magnitude = 0;
      for (std::uint64_t s = 0; s < FP_WORDS; ++s) magnitude += std::popcount(Word(j, s));
      block.push_back(magnitude);
      flush(false);
    }
    for (std::uint64_t a = 0; a < (kind == 1 ? FP_WORDS : n); ++a) {
      for (std::uint64_t b = 0; b < (kind == 1 ? n : FP_WORDS); ++b) {
        block.push_back(kind == 1 ? Word(b, a) : Word(a, b));
        flush(false);
      }
    }
    flush(true);
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
  }
};

const BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

class NullSink : public MessageSink {
 public:
  using MessageSink::Message;
  void Message(const UserMessage&) override {}
};

std::uint64_t FileBytes(const std::string& path) {
  return fs::file_size(path);
}

// What `cat FILE > /dev/null` does: 128 KiB reads into one reused buffer.
void BM_PlainRead(benchmark::State& state) {
  const std::string& path = Files().candidate;
  std::vector<char> buffer(128 << 10);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += got;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes(path)));
}

// The two costs a load cannot avoid, apart: obtaining fresh zeroed memory for the arrays
// (the kernel zeroes every page on first touch) ...
void BM_FreshMemory(benchmark::State& state) {
  const std::uint64_t bytes = FileBytes(Files().candidate);
  for (auto _ : state) {
    auto array = AllocateZeroedInt32(bytes / 4);
    auto* raw = reinterpret_cast<volatile char*>(array.get());
    for (std::uint64_t i = 0; i < bytes; i += 4096) raw[i] = 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ... and copying the file into memory that is already there.
void BM_ReadIntoTouchedMemory(benchmark::State& state) {
  const std::string& path = Files().candidate;
  const std::uint64_t bytes = FileBytes(path);
  auto array = AllocateZeroedInt32(bytes / 4 + 1);
  std::memset(array.get(), 1, bytes);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got;
         (got = ::read(fd, reinterpret_cast<char*>(array.get()) + total, bytes - total)) > 0;) {
      total += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Load(benchmark::State& state, LibraryRole role) {
  const std::string& path = role == ROLE_REFERENCE ? Files().reference : Files().candidate;
  NullSink sink;
  for (auto _ : state) {
    FingerprintLibrary lib;
    if (LoadFingerprintLibrary(path, IFP_MAGIC, role, lib, sink) != LoadOutcome::kLoaded) {
      state.SkipWithError("the library did not load");
      break;
    }
    benchmark::DoNotOptimize(lib.pMatrix.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes(path)));
}

void BM_LoadCandidate(benchmark::State& state) {
  BM_Load(state, ROLE_CANDIDATE);
}
void BM_LoadReference(benchmark::State& state) {
  BM_Load(state, ROLE_REFERENCE);
}

// The content check a load ends with (magnitudes against the bits, and the hash), alone, on
// a library in memory: it should cost no more than reading the same bytes from the cache.
void BM_CheckContent(benchmark::State& state, LibraryRole role) {
  const std::string& path = role == ROLE_REFERENCE ? Files().reference : Files().candidate;
  NullSink sink;
  FingerprintLibrary lib;
  if (LoadFingerprintLibrary(path, IFP_MAGIC, role, lib, sink) != LoadOutcome::kLoaded) {
    state.SkipWithError("the library did not load");
    return;
  }
  for (auto _ : state) {
    const LibraryContent content = CheckLibraryContent(lib, role);
    benchmark::DoNotOptimize(content.hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes(path)));
}

void BM_CheckCandidateContent(benchmark::State& state) {
  BM_CheckContent(state, ROLE_CANDIDATE);
}
void BM_CheckReferenceContent(benchmark::State& state) {
  BM_CheckContent(state, ROLE_REFERENCE);
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadIntoTouchedMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCandidate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckCandidateContent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckReferenceContent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
