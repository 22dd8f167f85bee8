// Searches give exactly the definition's neighbours (every pair's Tc computed, kept at or above
// the threshold, ranked Tc descending then index ascending, cut to k) on every kernel, in
// blocks of a larger run as in one piece, in candidate order a block at a time; k = 1 is the
// best match; what cannot be searched is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/host_engine.h"
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"
#include "tests/engine/test_kernels.h"

namespace tavrin::test {
namespace {

using Rows = std::vector<std::vector<DefinedNeighbour>>;

// rows holds one entry per candidate in delivery order, and block_sizes holds the number of
// candidates in each delivered block.
struct Got {
  CompareResult result;
  Rows rows;  // reference indices as the engine gives them (global)
  std::vector<std::size_t> block_sizes;
};

// Runs the search and gathers its blocks, checking they come in candidate order.
Got Gather(ComparisonEngine& engine, const CompareRequest& request, const SearchQuery& query) {
  Got got;
  // next starts at the request's candidate offset and advances by each block's row count. Every
  // block must therefore begin where the previous one ended, with no gaps or reordering.
  std::int64_t next = request.candidate_offset;
  got.result = engine.SearchBlock(request, query, [&](NeighbourBlock&& block) {
    EXPECT_EQ(block.first, next);
    // offsets has one more entry than the block has candidates, and row r holds entries offsets[r]
    // to offsets[r+1]. Offsets {0, 2, 2, 5} describe three candidates with 2, 0 and 3 neighbours.
    const std::size_t n = block.offsets.size() - 1;
    next += static_cast<std::int64_t>(n);
    got.block_sizes.push_back(n);
    for (std::size_t r = 0; r < n; ++r) {
      got.rows.emplace_back();
      for (std::uint64_t p = block.offsets[r]; p < block.offsets[r + 1]; ++p) {
        got.rows.back().push_back({block.reference[p], block.tc[p]});
      }
    }
    // Returning true accepts the block and lets the search go on; StopsWhenTheSinkRefusesABlock
    // shows that false ends it.
    return true;
  });
  return got;
}

// Equal rows, Tc compared by their bits.
::testing::AssertionResult SameRows(const Rows& got, const Rows& want) {
  // A row-count mismatch is reported before any row is compared.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " rows, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The four-iterator std::equal also fails on rows of different lengths. Entries match only if
    // their reference indices agree and their Tc bit patterns are identical.
    const bool same =
        std::equal(got[i].begin(), got[i].end(), want[i].begin(), want[i].end(),
                   [](const DefinedNeighbour& x, const DefinedNeighbour& y) {
                     return x.reference == y.reference && std::bit_cast<std::uint32_t>(x.tc) ==
                                                              std::bit_cast<std::uint32_t>(y.tc);
                   });
    if (!same) {
      // The failure message prints both rows as reference:tc pairs for the first candidate that
      // differs.
      auto failure = ::testing::AssertionFailure() << "candidate " << i << ": got";
      for (const auto& n : got[i]) failure << " " << n.reference << ":" << n.tc;
      failure << "; want";
      for (const auto& n : want[i]) failure << " " << n.reference << ":" << n.tc;
      return failure;
    }
  }
  return ::testing::AssertionSuccess();
}

struct QueryCase {
  std::string name;
  SearchQuery query;
};

// K(k) asks for the k best with the threshold turned off. T(t) sets k to 0 and turns the threshold
// on, so every pair at or above t is kept; asks_for_nothing shows that k 0 with the threshold off
// is refused.
SearchQuery K(std::int32_t k) {
  return {k, false, 0.0f};
}
SearchQuery T(float t) {
  return {0, true, t};
}

// nextafter(1.0f, 2.0f) is the smallest float above 1, which no Tc can reach, so that query must
// give only empty rows. k 100000 is larger than any reference library here.
const std::vector<QueryCase> kQueries = {
    {"k1", K(1)},
    {"k3", K(3)},
    {"k10_ties_at_the_tenth", K(10)},
    {"k40_kept_as_a_heap", K(40)},  // above the k kept in sorted order
    {"k_beyond_the_library", K(100000)},
    {"t0_every_pair", T(0.0f)},
    {"t05", T(0.5f)},
    {"t07", T(0.7f)},
    {"t1", T(1.0f)},
    {"t_above_every_tc", T(std::nextafter(1.0f, 2.0f))},
    {"k5_at_or_above_t06", {5, true, 0.6f}},
};

struct DataSet {
  std::string name;
  std::vector<RawCompound> ref, cand;
};

std::vector<DataSet> DataSets(std::uint32_t format) {
  // Seeding with the format value gives each format its own data, the same on every run.
  std::mt19937 rng(format);
  std::vector<DataSet> sets;
  {
    std::vector<Fingerprint> ref = RelatedFingerprints(600, 6, rng);
    // The first 330 generated compounds form the reference and the other 270 form the candidates,
    // and each side is stably sorted by magnitude.
    std::vector<Fingerprint> cand(ref.begin() + 330, ref.end());
    ref.resize(330);
    SortByMagnitude(ref);
    SortByMagnitude(cand);
    sets.push_back({"related_330x270", ToRaw(ref, format), ToRaw(cand, format)});
    std::vector<RawCompound> shuffled = ToRaw(ref, format);
    // The shuffled copy has the same reference out of magnitude order, so results must not depend
    // on that order.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    sets.push_back({"unsorted_reference", shuffled, ToRaw(cand, format)});
  }
  {
    const std::vector<RawCompound> lib = ToRaw(RelatedFingerprints(300, 4, rng), format);
    // The same library on both sides puts a self pair at equal indices, which exclude_self has to
    // drop.
    sets.push_back({"same_library", lib, lib});
  }
  {
    // Four bits out of a pool of eight: few distinct compounds, many equal Tc.
    std::vector<Fingerprint> fps(150);
    std::uniform_int_distribution<int> bit(0, 7);
    for (Fingerprint& fp : fps) {
      while (fp.count() < 4) fp.set(static_cast<std::size_t>(bit(rng) * 97));
    }
    const std::vector<RawCompound> lib = ToRaw(fps, format);
    sets.push_back({"equal_magnitudes_with_ties", lib, {lib.begin(), lib.begin() + 70}});
  }
  {
    // {0,1,2,3} meets 0.5 twice: 2 of 4 bits at index 0 and 4 of 8 at the last index. The
    // search starts at magnitude 4 (the fourth slice) and meets the larger index first; the
    // tie at the smaller one comes in the last slice it visits.
    std::vector<Fingerprint> ref(900);
    for (std::size_t j = 0; j < ref.size(); ++j) {
      // Compounds 0-599 have 3 bits, 600-699 have 5, 700-799 have 6 and 800-899 have 7. Their
      // positions stay in 100..899, away from bits 0-7.
      const std::size_t bits = j < 600 ? 3 : 5 + (j - 600) / 100;
      for (std::size_t k = 0; k < bits; ++k) ref[j].set(100 + (j + k * 37) % 800);
    }
    ref[10] = Fingerprint().set(0).set(1);
    ref[700].reset();
    for (std::size_t k = 0; k < 8; ++k) ref[700].set(k);
    SortByMagnitude(ref);
    // The second candidate also ties: {0,1} shares 2 of 4 bits and {0..7} shares 4 of 8, giving
    // 0.5 both times.
    std::vector<Fingerprint> cand = {Fingerprint().set(0).set(1).set(2).set(3),
                                     Fingerprint().set(0).set(1).set(2).set(4)};
    sets.push_back({"equal_tc_at_two_magnitudes", ToRaw(ref, format), ToRaw(cand, format)});
  }
  {
    // Ten empty compounds on each side make every pair 0-over-0, which tests the definition's rule
    // for that case in both compare and search.
    const std::vector<RawCompound> lib = ToRaw(std::vector<Fingerprint>(10), format);
    sets.push_back({"all_compounds_empty", lib, lib});
    // An empty reference and an empty candidate side must each still succeed.
    sets.push_back({"empty_reference", {}, ToRaw(RelatedFingerprints(5, 2, rng), format)});
    sets.push_back({"no_candidates", ToRaw(RelatedFingerprints(20, 2, rng), format), {}});
  }
  // Only the sparse format stores positions that can be out of order, since compressed rows are
  // words.
  if (format == SPA_MAGIC) {
    // Positions out of order: no bitmaps, every pair as defined.
    std::vector<RawCompound> lib = ToRaw(RelatedFingerprints(120, 3, rng), format);
    // Every fifth row is reversed and keeps its magnitude.
    for (std::size_t j = 0; j < lib.size(); j += 5) {
      std::reverse(lib[j].entries.begin(), lib[j].entries.end());
    }
    sets.push_back({"positions_not_ascending", lib, lib});
  }
  return sets;
}

struct Prepared {
  std::string name;
  std::uint32_t format;
  FingerprintLibrary ref, cand;
  std::vector<std::vector<float>> tc;
};

const std::vector<Prepared>& AllData() {
  // The static lambda builds every data set and its full Tc table once per process, and every
  // parameterised test then shares them.
  static const std::vector<Prepared> all = [] {
    std::vector<Prepared> out;
    for (const std::uint32_t format : {SPA_MAGIC, IFP_MAGIC}) {
      for (const DataSet& d : DataSets(format)) {
        Prepared p{std::string(FormatName(format)) + "_" + d.name,
                   format,
                   BuildLibrary(d.ref, format, ROLE_REFERENCE),
                   BuildLibrary(d.cand, format, ROLE_CANDIDATE),
                   {}};
        // The definition is given the built libraries' row widths, so it reads the same number of
        // entries per row as the engine.
        p.tc = AllTcByDefinition(d.ref, p.ref.nDim, d.cand, p.cand.nPaddedDim, format);
        out.push_back(std::move(p));
      }
    }
    return out;
  }();
  return all;
}

struct EngineCase {
  std::string kernel;
  int threads;
  bool prune;
};

// Each kernel runs in three setups: one thread pruned, two threads pruned, and one thread
// unpruned, which the test names call brute.
std::vector<EngineCase> EngineCases() {
  std::vector<EngineCase> cases;
  for (const std::string& kernel : TestKernels()) {
    cases.push_back({kernel, 1, true});
    cases.push_back({kernel, 2, true});
    cases.push_back({kernel, 1, false});
  }
  return cases;
}

CompareRequest RequestOf(const Prepared& data, bool exclude_self) {
  CompareRequest request;
  request.reference = data.ref;
  request.candidate = data.cand;
  request.exclude_self = exclude_self;
  return request;
}

class Search : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    const std::vector<std::string> runnable = RunnableTestKernels();
    if (std::find(runnable.begin(), runnable.end(), GetParam().kernel) == runnable.end()) {
      GTEST_SKIP() << "the " << GetParam().kernel << " kernel does not run on this processor";
    }
    std::string error;
    // Setting the engine up in SetUp means every test in the suite runs against the kernel, thread
    // count and pruning in its parameter.
    m_engine = MakeHostEngine(
        TestKernelOptions(GetParam().kernel, GetParam().threads, GetParam().prune), &error);
    ASSERT_NE(m_engine, nullptr) << error;
  }
  std::unique_ptr<ComparisonEngine> m_engine;
};

TEST_P(Search, GivesTheDefinedNeighboursForEveryQuery) {
  for (const Prepared& data : AllData()) {
    // Every data set is run with and without exclude_self against every query. The definition's
    // neighbours are computed from the same Tc table each time.
    for (const bool exclude_self : {false, true}) {
      const CompareRequest request = RequestOf(data, exclude_self);
      for (const QueryCase& c : kQueries) {
        SCOPED_TRACE(data.name + (exclude_self ? " excluding self, " : ", ") + c.name);
        const Got got = Gather(*m_engine, request, c.query);
        ASSERT_EQ(got.result.code, CompareCode::kOk) << got.result.message;
        EXPECT_TRUE(SameRows(got.rows, SearchByDefinition(data.tc, exclude_self, c.query)));
      }
    }
  }
}

TEST_P(Search, OfOneNeighbourIsTheBestMatch) {
  // Leaving the self pair out differs from counting it as 0.0 only where that 0.0 is the best.
  for (const Prepared& data : AllData()) {
    for (const bool exclude_self : {false, true}) {
      const CompareRequest request = RequestOf(data, exclude_self);
      const CompareResult best = m_engine->CompareBlock(request);
      ASSERT_EQ(best.code, CompareCode::kOk);
      const Got got = Gather(*m_engine, request, K(1));
      ASSERT_EQ(got.rows.size(), best.best_index.size());
      for (std::size_t i = 0; i < got.rows.size(); ++i) {
        SCOPED_TRACE(data.name + " candidate " + std::to_string(i));
        // A negative best index means the candidate has no best match, so the single-neighbour
        // search must give an empty row.
        if (best.best_index[i] < 0) {
          EXPECT_TRUE(got.rows[i].empty());
        } else if (!(exclude_self && best.best_index[i] == static_cast<std::int32_t>(i))) {
          ASSERT_EQ(got.rows[i].size(), 1u);
          // Otherwise the one neighbour must be the best match, with the same reference index and
          // a bit-identical Tc.
          EXPECT_EQ(got.rows[i][0].reference, best.best_index[i]);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got.rows[i][0].tc),
                    std::bit_cast<std::uint32_t>(best.best_tc[i]));
        }
      }
    }
  }
}

TEST_P(Search, InBlocksOfALargerRunMergedOverReferenceChunksGivesTheWhole) {
  // One library against itself, excluding self: the offsets must place each self pair.
  std::mt19937 rng(41);
  std::vector<Fingerprint> fps = RelatedFingerprints(520, 5, rng);
  SortByMagnitude(fps);
  const std::vector<RawCompound> raw = ToRaw(fps, IFP_MAGIC);
  // The whole 520-compound library is both sides of the definition. IFP rows are FP_WORDS wide on
  // the candidate side.
  const FingerprintLibrary whole = BuildLibrary(raw, IFP_MAGIC, ROLE_REFERENCE);
  const std::vector<std::vector<float>> tc =
      AllTcByDefinition(raw, whole.nDim, raw, FP_WORDS, IFP_MAGIC);
  auto slice = [&](std::size_t a, std::size_t b) {
    return std::vector<Fingerprint>(fps.begin() + static_cast<std::ptrdiff_t>(a),
                                    fps.begin() + static_cast<std::ptrdiff_t>(b));
  };
  // The reference chunks include [130,131), which holds one compound, and [131,131), which is
  // empty. The candidates come in blocks of 77, 256 and 187.
  const std::vector<std::size_t> ref_cuts = {0, 130, 131, 131, 400, 520};
  const std::vector<std::size_t> cand_cuts = {0, 77, 333, 520};
  for (const SearchQuery query : {K(4), T(0.55f), SearchQuery{3, true, 0.4f}}) {
    Rows rows;
    for (std::size_t cb = 0; cb + 1 < cand_cuts.size(); ++cb) {
      NeighbourBlock merged;
      bool first_chunk = true;
      for (std::size_t rb = 0; rb + 1 < ref_cuts.size(); ++rb) {
        CompareRequest request;
        request.reference =
            BuildLibrary(slice(ref_cuts[rb], ref_cuts[rb + 1]), IFP_MAGIC, ROLE_REFERENCE);
        request.candidate =
            BuildLibrary(slice(cand_cuts[cb], cand_cuts[cb + 1]), IFP_MAGIC, ROLE_CANDIDATE);
        // With global offsets, candidate i meets its self pair as reference i in whichever chunk
        // holds it.
        request.reference_offset = static_cast<std::int64_t>(ref_cuts[rb]);
        request.candidate_offset = static_cast<std::int64_t>(cand_cuts[cb]);
        request.exclude_self = true;
        // The chunk's blocks joined into one for the merge.
        NeighbourBlock part;
        part.first = request.candidate_offset;
        part.offsets.push_back(0);
        const CompareResult r = m_engine->SearchBlock(request, query, [&](NeighbourBlock&& b) {
          for (std::size_t k = 1; k < b.offsets.size(); ++k) {
            // Each delivered block's offsets are shifted by the entries already in part, and its
            // leading 0 is skipped. Blocks {0,2,5} and then {0,1} join as {0,2,5,6}.
            part.offsets.push_back(part.reference.size() + b.offsets[k]);
          }
          part.reference.insert(part.reference.end(), b.reference.begin(), b.reference.end());
          part.tc.insert(part.tc.end(), b.tc.begin(), b.tc.end());
          return true;
        });
        ASSERT_EQ(r.code, CompareCode::kOk) << r.message;
        // The first reference chunk seeds the merge. Each later chunk covers the same candidates,
        // so MergeNeighbours must accept it and apply the query's k and threshold again.
        if (first_chunk) {
          merged = std::move(part);
          first_chunk = false;
        } else {
          ASSERT_TRUE(MergeNeighbours(merged, part, query));
        }
      }
      // Merged rows are appended one candidate block at a time, which gives 520 rows in candidate
      // order.
      for (std::size_t i = 0; i + 1 < merged.offsets.size(); ++i) {
        rows.emplace_back();
        for (std::uint64_t p = merged.offsets[i]; p < merged.offsets[i + 1]; ++p) {
          rows.back().push_back({merged.reference[p], merged.tc[p]});
        }
      }
    }
    EXPECT_TRUE(SameRows(rows, SearchByDefinition(tc, true, query)))
        << "k " << query.k << ", threshold " << query.threshold;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, Search, ::testing::ValuesIn(EngineCases()),
                         [](const ::testing::TestParamInfo<EngineCase>& case_info) {
                           // Names take the form sliced_generic_2t_pruned.
                           std::string name = case_info.param.kernel + "_" +
                                              std::to_string(case_info.param.threads) + "t" +
                                              (case_info.param.prune ? "_pruned" : "_brute");
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

CompareRequest Related(std::size_t nref, std::size_t ncand) {
  std::mt19937 rng(43);
  // Both sides come from one generated set, so candidates share prototypes with the reference and
  // find real neighbours.
  std::vector<Fingerprint> fps = RelatedFingerprints(nref + ncand, 5, rng);
  std::vector<Fingerprint> cand(fps.begin() + static_cast<std::ptrdiff_t>(nref), fps.end());
  fps.resize(nref);
  SortByMagnitude(fps);
  SortByMagnitude(cand);
  CompareRequest request;
  request.reference = BuildLibrary(fps, IFP_MAGIC, ROLE_REFERENCE);
  request.candidate = BuildLibrary(cand, IFP_MAGIC, ROLE_CANDIDATE);
  return request;
}

TEST(SearchDelivery, HandsOverBlocksOfAtMost256CandidatesInOrder) {
  auto engine = MakeHostEngine({"", 2, true});
  ASSERT_NE(engine, nullptr);
  CompareRequest request = Related(300, 1500);
  // With offset 1000, Gather requires the first delivered block to start at 1000.
  request.candidate_offset = 1000;
  const Got got = Gather(*engine, request, K(2));
  ASSERT_EQ(got.result.code, CompareCode::kOk) << got.result.message;
  EXPECT_GT(got.block_sizes.size(), 1u);
  // The 1500 candidates need more than one block if no block holds more than 256.
  EXPECT_LE(*std::max_element(got.block_sizes.begin(), got.block_sizes.end()), 256u);
  EXPECT_EQ(got.rows.size(), 1500u);
}

TEST(SearchDelivery, StopsWhenTheSinkRefusesABlock) {
  auto engine = MakeHostEngine({"", 2, true});
  ASSERT_NE(engine, nullptr);
  int calls = 0;
  // The sink accepts the first block and refuses the second. The search must then stop with
  // kSinkStopped and a message, and deliver nothing more.
  const CompareResult r = engine->SearchBlock(Related(300, 1500), T(0.0f), [&](NeighbourBlock&&) {
    ++calls;
    return calls < 2;
  });
  EXPECT_EQ(r.code, CompareCode::kSinkStopped);
  EXPECT_FALSE(r.message.empty());
  EXPECT_EQ(calls, 2);
}

TEST(SearchDelivery, StopsWithTheCancelledCodeWhenCancelled) {
  auto engine = MakeHostEngine({"", 2, true});
  ASSERT_NE(engine, nullptr);
  // Cancel is already set when the search starts, so it must end as cancelled before any block is
  // delivered.
  std::atomic<bool> cancel{true};
  CompareRequest request = Related(300, 1500);
  request.cancel = &cancel;
  int calls = 0;
  const CompareResult r = engine->SearchBlock(request, K(3), [&](NeighbourBlock&&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(r.code, CompareCode::kCancelled);
  EXPECT_EQ(calls, 0);
}

TEST(SearchDelivery, AdvancesProgressToTheLastBatch) {
  auto engine = MakeHostEngine({"", 2, true});
  ASSERT_NE(engine, nullptr);
  std::atomic<std::int32_t> progress{0};
  CompareRequest request = Related(100, 300);
  request.progress = &progress;
  // 300 candidates fall into batches of 128, 128 and 44, so progress ends at 3.
  EXPECT_EQ(Gather(*engine, request, K(1)).result.code, CompareCode::kOk);
  EXPECT_EQ(progress.load(), 3);  // 300 candidates: batches of 128
}

struct BadQuery {
  std::string name;
  SearchQuery query;
};

class RefusedQuery : public ::testing::TestWithParam<BadQuery> {};

TEST_P(RefusedQuery, IsABadRequestWithAMessage) {
  auto engine = MakeHostEngine({"", 1, true});
  ASSERT_NE(engine, nullptr);
  bool called = false;
  // The sink records any call, and a refused query must never reach it.
  const CompareResult r = engine->SearchBlock(Related(20, 20), GetParam().query,
                                              [&](NeighbourBlock&&) { return called = true; });
  EXPECT_EQ(r.code, CompareCode::kBadRequest);
  EXPECT_FALSE(r.message.empty());
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, RefusedQuery,
    ::testing::Values(BadQuery{"asks_for_nothing", {0, false, 0.5f}},
                      BadQuery{"negative_k", {-1, true, 0.5f}},
                      BadQuery{"nan_threshold",
                               {0, true, std::numeric_limits<float>::quiet_NaN()}}),
    [](const ::testing::TestParamInfo<BadQuery>& case_info) { return case_info.param.name; });

// An engine that compares but does not search, as the CUDA engine.
class CompareOnly : public ComparisonEngine {
 public:
  std::string Name() const override { return "cuda"; }
  std::string Detail() const override { return "no device"; }
  std::string Kernel() const override { return "none"; }
  int Threads() const override { return 1; }

 protected:
  // Every candidate gets index -1 and Tc 0. SearchBlock and SupportsSearch are not overridden, so
  // the test checks the base class's behaviour.
  CompareResult CompareChecked(const CompareRequest& request) override {
    CompareResult r;
    r.code = CompareCode::kOk;
    r.best_tc.assign(static_cast<std::size_t>(request.candidate.nCount), 0.0f);
    r.best_index.assign(r.best_tc.size(), -1);
    return r;
  }
};

TEST(SearchRefusal, AnEngineWithoutSearchesSaysSoAndNamesTheHost) {
  CompareOnly engine;
  EXPECT_FALSE(engine.SupportsSearch());
  const CompareResult r =
      engine.SearchBlock(Related(20, 20), K(1), [](NeighbourBlock&&) { return true; });
  EXPECT_EQ(r.code, CompareCode::kBadRequest);
  EXPECT_NE(r.message.find("host"), std::string::npos) << r.message;
}

TEST(MergeNeighboursOf, BlocksOfOtherCandidatesLeaveTheFirstAsItWas) {
  // into holds candidate 10 and other holds candidate 11. Merging blocks of different candidates
  // returns false and leaves into's reference untouched.
  NeighbourBlock into{10, {0, 1}, {3}, {0.5f}};
  const NeighbourBlock other{11, {0, 1}, {4}, {0.9f}};
  EXPECT_FALSE(MergeNeighbours(into, other, K(2)));
  EXPECT_EQ(into.reference, std::vector<std::int32_t>{3});
}

}  // namespace
}  // namespace tavrin::test
