// One conformance suite over ComparisonEngine: every engine gives exactly the histogram, best
// Tc and best index of the definition on the same cases. The engines: every host kernel (and
// the portable builds of those this processor may lack) with and without pruning on one and
// two threads, and, where the build has the shim, the CUDA engine with the device kernels' own
// source run on the host, each pipeline. Adding an engine is one line in Engines().
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>

#include "engine/host_engine.h"
#if defined(TAVRIN_CONFORMANCE_CUDA_SHIM)
#include "gpu/cuda_engine_core.h"
#include "tests/gpu/support/kernel_shim.h"
#endif
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"
#include "tests/engine/test_kernels.h"

namespace tavrin::test {
namespace {

// One engine under test: its name (the test names' prefix, which CTest filters by) and how
// to make it; an empty `skip` when it runs here.
struct EngineFactory {
  std::string name;
  std::function<std::unique_ptr<ComparisonEngine>(std::string* error)> make;
  std::function<std::string()> skip = [] { return std::string(); };
};

#if defined(TAVRIN_CONFORMANCE_CUDA_SHIM)
// The CUDA engine on the fake runtime with the kernels run by the shim; it owns them.
class ShimCudaEngine final : public ComparisonEngine {
 public:
  explicit ShimCudaEngine(CudaPipeline pipeline) {
    CudaEngineOptions options;
    options.pipeline = pipeline;
    m_engine = gpu::MakeCudaEngineOn(m_runtime, m_shim.Module(), m_health, "Shim", options);
  }
  std::string Name() const override { return m_engine->Name(); }
  std::string Detail() const override { return m_engine->Detail(); }
  std::string Kernel() const override { return m_engine->Kernel(); }
  int Threads() const override { return m_engine->Threads(); }

 protected:
  CompareResult CompareChecked(const CompareRequest& request) override {
    return m_engine->CompareBlock(request);
  }

 private:
  FakeDeviceRuntime m_runtime;
  gpu_test::KernelShim m_shim{m_runtime};
  gpu::DeviceHealth m_health;
  std::unique_ptr<ComparisonEngine> m_engine;
};

EngineFactory CudaOnShim(const std::string& name, CudaPipeline pipeline) {
  return {"cuda_" + name, [pipeline](std::string*) -> std::unique_ptr<ComparisonEngine> {
            return std::make_unique<ShimCudaEngine>(pipeline);
          }};
}
#endif

EngineFactory HostKernel(const std::string& kernel, bool prune, int threads) {
  std::string name = kernel;
  std::replace(name.begin(), name.end(), '-', '_');
  return {"host_" + name + (prune ? "_pruned_" : "_brute_") + std::to_string(threads) + "threads",
          [=](std::string* error) {
            return MakeHostEngine(TestKernelOptions(kernel, threads, prune), error);
          },
          [kernel] {
            const std::vector<std::string> runnable = RunnableTestKernels();
            return std::find(runnable.begin(), runnable.end(), kernel) == runnable.end()
                       ? "the " + kernel + " kernel does not run on this processor"
                       : std::string();
          }};
}

const std::vector<EngineFactory>& Engines() {
  static const std::vector<EngineFactory> engines = [] {
    std::vector<EngineFactory> e;
    for (const std::string& kernel : TestKernels()) {
      for (const bool prune : {false, true}) {
        for (const int threads : {1, 2}) e.push_back(HostKernel(kernel, prune, threads));
      }
    }
#if defined(TAVRIN_CONFORMANCE_CUDA_SHIM)
    e.push_back(CudaOnShim("tensor", CudaPipeline::kTensor));
    e.push_back(CudaOnShim("fused", CudaPipeline::kFused));
    e.push_back(CudaOnShim("classic", CudaPipeline::kClassic));
#endif
    return e;
  }();
  return engines;
}

std::vector<std::size_t> EngineIndices() {
  std::vector<std::size_t> k(Engines().size());
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = i;
  return k;
}

struct DataSet {
  std::vector<RawCompound> ref;
  std::vector<RawCompound> cand;
  std::int32_t ref_dim = -1;  // -1: the builder's default
  std::int32_t cand_dim = -1;
};

using Maker = std::function<DataSet(std::uint32_t format, std::mt19937& rng)>;

struct Recipe {
  std::string name;
  std::vector<std::uint32_t> formats;
  Maker make;
};

const std::vector<std::uint32_t> kBoth = {SPA_MAGIC, IFP_MAGIC};

DataSet Related(std::size_t nref, std::size_t ncand, std::uint32_t format, std::mt19937& rng) {
  // Candidates partly drawn from the reference's families, so best matches run high.
  std::vector<Fingerprint> ref = RelatedFingerprints(nref + ncand, 6, rng);
  std::vector<Fingerprint> cand(ref.begin() + static_cast<std::ptrdiff_t>(nref), ref.end());
  ref.resize(nref);
  SortByMagnitude(ref);
  SortByMagnitude(cand);
  return {ToRaw(ref, format), ToRaw(cand, format)};
}

Recipe Sized(std::size_t nref, std::size_t ncand) {
  return {"related_" + std::to_string(nref) + "x" + std::to_string(ncand), kBoth,
          [=](std::uint32_t f, std::mt19937& rng) { return Related(nref, ncand, f, rng); }};
}

Recipe SelfRelated(std::size_t n) {
  return {"same_library_" + std::to_string(n), kBoth, [=](std::uint32_t f, std::mt19937& rng) {
            std::vector<RawCompound> lib = ToRaw(RelatedFingerprints(n, 5, rng), f);
            return DataSet{lib, lib};
          }};
}

// Applies `damage` to every third compound of both sides of a related pair.
Recipe Damaged(std::string name, std::uint32_t format,
               std::function<void(RawCompound&, std::mt19937&)> damage) {
  return {std::move(name), {format}, [=](std::uint32_t f, std::mt19937& rng) {
            DataSet d = Related(60, 45, f, rng);
            for (auto* side : {&d.ref, &d.cand}) {
              for (std::size_t i = 0; i < side->size(); i += 3) damage((*side)[i], rng);
            }
            return d;
          }};
}

const std::vector<Recipe>& Recipes() {
  static const std::vector<Recipe> recipes = [] {
    std::vector<Recipe> r = {
        {"empty_reference", kBoth,
         [](std::uint32_t f, std::mt19937& rng) {
           return DataSet{{}, ToRaw(RelatedFingerprints(5, 2, rng), f)};
         }},
        {"no_candidates", kBoth,
         [](std::uint32_t f, std::mt19937& rng) {
           return DataSet{ToRaw(RelatedFingerprints(20, 2, rng), f), {}};
         }},
        {"all_compounds_empty", kBoth,
         [](std::uint32_t f, std::mt19937&) {
           std::vector<RawCompound> lib = ToRaw(std::vector<Fingerprint>(10), f);
           return DataSet{lib, lib};
         }},
        {"equal_magnitudes_with_ties", kBoth,
         [](std::uint32_t f, std::mt19937& rng) {
           // Four bits out of a pool of eight: few distinct compounds, many equal Tc.
           std::vector<Fingerprint> fps(150);
           std::uniform_int_distribution<int> bit(0, 7);
           for (Fingerprint& fp : fps) {
             while (fp.count() < 4) fp.set(static_cast<std::size_t>(bit(rng) * 97));
           }
           std::vector<RawCompound> lib = ToRaw(fps, f);
           return DataSet{lib, std::vector<RawCompound>(lib.begin(), lib.begin() + 70)};
         }},
        {"over_512_positions", kBoth,
         [](std::uint32_t f, std::mt19937& rng) {
           std::vector<Fingerprint> ref = RandomFingerprints(40, 0.6, rng);
           std::vector<Fingerprint> cand = RandomFingerprints(33, 0.62, rng);
           ref.push_back(Fingerprint().set());  // all 992 bits
           cand.push_back(ref.back());
           SortByMagnitude(ref);
           SortByMagnitude(cand);
           return DataSet{ToRaw(ref, f), ToRaw(cand, f)};
         }},
        {"unsorted_reference", kBoth,
         [](std::uint32_t f, std::mt19937& rng) {
           DataSet d = Related(300, 130, f, rng);
           std::shuffle(d.ref.begin(), d.ref.end(), rng);
           return d;
         }},
        Damaged("sparse_not_ascending", SPA_MAGIC,
                [](RawCompound& c, std::mt19937& rng) {
                  std::shuffle(c.entries.begin(), c.entries.end(), rng);
                }),
        Damaged("sparse_repeated_positions", SPA_MAGIC,
                [](RawCompound& c, std::mt19937&) {
                  if (c.entries.size() > 2) c.entries[1] = c.entries[0];
                }),
        Damaged("sparse_positions_out_of_range", SPA_MAGIC,
                [](RawCompound& c, std::mt19937&) {
                  c.entries.push_back(992 + static_cast<std::int32_t>(c.entries.size()));
                  c.entries.insert(c.entries.begin(), -7);
                  c.magnitude += 2;
                }),
        Damaged("sparse_negative_magnitude", SPA_MAGIC,
                [](RawCompound& c, std::mt19937&) { c.magnitude = -3; }),
        Damaged("magnitudes_disagree_with_bits", IFP_MAGIC,
                [](RawCompound& c, std::mt19937& rng) {
                  c.magnitude += std::uniform_int_distribution<int>(-5, 5)(rng);
                }),
        {"reference_with_fewer_words",
         {IFP_MAGIC},
         [](std::uint32_t f, std::mt19937& rng) {
           DataSet d = Related(50, 40, f, rng);
           d.ref_dim = 20;
           return d;
         }},
        SelfRelated(300),
        SelfRelated(700),
    };
    for (const auto& [nref, ncand] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1},
                                                                                      {7, 9},
                                                                                      {8, 8},
                                                                                      {9, 7},
                                                                                      {15, 17},
                                                                                      {16, 16},
                                                                                      {17, 15},
                                                                                      {127, 129},
                                                                                      {128, 128},
                                                                                      {129, 127},
                                                                                      {255, 63},
                                                                                      {257, 65},
                                                                                      {2049, 24},
                                                                                      {3073, 17},
                                                                                      {17, 3073}}) {
      r.push_back(Sized(nref, ncand));
    }
    return r;
  }();
  return recipes;
}

struct Case {
  std::string name;
  std::uint32_t format;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Recipe& r : Recipes()) {
    for (const std::uint32_t f : r.formats) cases.push_back({FormatName(f) + ("_" + r.name), f});
  }
  return cases;
}

struct Prepared {
  FingerprintLibrary ref, cand;
  DefinedResult expected[2];  // [exclude_self]
};

// Libraries and expected results are built once per case and shared by all engine configs.
const Prepared& Prepare(const Case& c) {
  static std::mutex mutex;
  static std::map<std::string, Prepared> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(c.name); it != cache.end()) return it->second;
  const Recipe& recipe = *std::find_if(Recipes().begin(), Recipes().end(), [&](const Recipe& r) {
    return c.name == FormatName(c.format) + ("_" + r.name);
  });
  std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(c.name)));
  const DataSet d = recipe.make(c.format, rng);
  Prepared p;
  p.ref = BuildLibrary(d.ref, c.format, ROLE_REFERENCE, d.ref_dim);
  p.cand = BuildLibrary(d.cand, c.format, ROLE_CANDIDATE, d.cand_dim);
  for (const bool self : {false, true}) {
    p.expected[self] =
        CompareByDefinition(d.ref, p.ref.nDim, d.cand, p.cand.nPaddedDim, c.format, self);
  }
  return cache.emplace(c.name, std::move(p)).first->second;
}

std::vector<std::uint32_t> Bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

using Param = std::tuple<std::size_t, Case, bool>;  // engine, case, exclude_self

class EngineConformance : public ::testing::TestWithParam<Param> {};

TEST_P(EngineConformance, GivesTheDefinedHistogramBestTcAndIndex) {
  const auto& [engine_index, data, self] = GetParam();
  const EngineFactory& factory = Engines()[engine_index];
  if (const std::string why = factory.skip(); !why.empty()) GTEST_SKIP() << why;
  const Prepared& p = Prepare(data);
  std::string error;
  auto engine = factory.make(&error);
  ASSERT_NE(engine, nullptr) << error;
  CompareRequest request;
  request.reference = p.ref;
  request.candidate = p.cand;
  request.exclude_self = self;
  const CompareResult result = engine->Compare(request);
  ASSERT_EQ(result.code, CompareCode::kOk) << result.message;
  // The kernel under test gave these results, not one that replaced it after its start-up check.
  for (const std::string& note : result.notes) {
    EXPECT_EQ(note.find("start-up check"), std::string::npos) << note;
  }
  const DefinedResult& expected = p.expected[self];
  EXPECT_EQ(result.hist, expected.hist);
  EXPECT_EQ(result.best_index, expected.best_index);
  EXPECT_EQ(Bits(result.best_tc), Bits(expected.best_tc));
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  const auto& [engine_index, data, self] = info.param;
  return Engines()[engine_index].name + "_" + data.name + (self ? "_excluding_self" : "");
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineConformance,
                         ::testing::Combine(::testing::ValuesIn(EngineIndices()),
                                            ::testing::ValuesIn(Cases()), ::testing::Bool()),
                         ParamName);

}  // namespace
}  // namespace tavrin::test
