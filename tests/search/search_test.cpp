// The search job on library files and sets checked against a definition written here: every
// pair's Tc from the packed bits, each candidate's rows those at or above the threshold (as
// floats) ranked by Tc descending then reference library position, cut to k, in candidate
// record order. And the clustering's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "compare/engine_select.h"
#include "engine/tanimoto.h"
#include "indexing/indexer.h"
#include "library/library_builder.h"
#include "library/loader.h"
#include "library/names_sidecar.h"
#include "platform/float_text.h"
#include "search/neighbour_table.h"
#include "search/search_job.h"
#include "tests/sets/set_maker.h"
#include "tests/support/scratch_dir.h"

namespace tavrin {
namespace {

struct Loaded {
  std::vector<std::uint32_t> words;  // 31 per compound, library order
  std::vector<std::int32_t> magnitude;
  CompoundNames names;
};

Loaded LoadForDefinition(const std::string& path, std::uint32_t format) {
  LibraryHeader header;
  EXPECT_TRUE(ReadLibraryHeader(path, header));
  const LibraryRole role = header.bReference == 1 ? ROLE_REFERENCE : ROLE_CANDIDATE;
  FingerprintLibrary lib;
  CollectingSink sink;
  EXPECT_EQ(LoadFingerprintLibrary(path, format, role, lib, sink), LoadOutcome::kLoaded);
  Loaded out;
  out.words = LibraryWords(lib, role);
  for (std::int32_t i = 0; i < lib.nCount; ++i) out.magnitude.push_back(lib.pMagArray[i]);
  NamesLoad names = LoadNamesSidecar(path, lib.nCount);
  EXPECT_TRUE(names.present && names.status.ok()) << path;
  out.names = std::move(names.names);
  return out;
}

// The TSV the definition gives.
// `cut_ties` (when given) counts the candidates whose k-th and (k+1)-th pairs tie: the rank
// rule decides which reference is kept.
std::string DefinedTable(const Loaded& ref, const Loaded& cand, const SearchQuery& query,
                         bool exclude_self, int* cut_ties = nullptr) {
  std::map<std::uint64_t, std::string> by_record;
  for (std::size_t i = 0; i < cand.magnitude.size(); ++i) {
    std::vector<std::pair<float, std::size_t>> pairs;
    for (std::size_t j = 0; j < ref.magnitude.size(); ++j) {
      if (exclude_self && i == j) continue;
      std::int32_t c = 0;
      for (int w = 0; w < FP_WORDS; ++w) {
        c += std::popcount(cand.words[i * FP_WORDS + w] & ref.words[j * FP_WORDS + w]);
      }
      const float tc = Tanimoto(cand.magnitude[i], ref.magnitude[j], c);
      if (query.has_threshold && !(tc >= query.threshold)) continue;
      pairs.emplace_back(tc, j);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    if (query.k > 0 && pairs.size() > static_cast<std::size_t>(query.k)) {
      if (cut_ties != nullptr && pairs[query.k - 1].first == pairs[query.k].first) ++*cut_ties;
      pairs.resize(query.k);
    }
    std::string rows;
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      const std::size_t j = pairs[r].second;
      rows += std::to_string(cand.names.records[i]) + "\t" + cand.names.names[i] + "\t" +
              std::to_string(r + 1) + "\t" + std::to_string(ref.names.records[j]) + "\t" +
              ref.names.names[j] + "\t" + ShortestFloatText(pairs[r].first) + "\n";
    }
    by_record[cand.names.records[i]] = rows;
  }
  std::string table = kSearchTableHeader;
  for (const auto& [record, rows] : by_record) table += rows;
  return table;
}

class SearchJobTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    EngineSelectOptions options;
    options.engine = "host";
    options.threads = 2;
    m_selection = SelectEngine(options, DeviceInfo{});
    ASSERT_NE(m_selection.engine, nullptr) << m_selection.error;
  }

  // The first `count` compounds of the sample, then copies of a few under new names (equal
  // Tc to several references: ties at every rank), indexed into PATH with names.
  std::string Index(const std::string& name, std::uint32_t format, LibraryRole role, int count) {
    std::ifstream sample(std::string(TAVRIN_SOURCE_DIR) + "/data/sample.txt");
    std::vector<std::string> records;
    std::string line;
    std::string record;
    while (std::getline(sample, line) && static_cast<int>(records.size()) < count) {
      if (line.empty()) {
        if (!record.empty()) records.push_back(record);
        record.clear();
      } else {
        record += line + "\n";
      }
    }
    std::string text;
    for (const std::string& r : records) text += r + "\n";
    for (int copy = 0; copy < 3 && count > 10; ++copy) {
      const std::string& r = records[static_cast<std::size_t>(5 + copy % 2)];
      text += "copy " + std::to_string(copy) + r.substr(r.find('\n')) + "\n";
    }
    const std::string unity = (m_dir / (name + ".txt")).string();
    Spit(unity, text);
    const std::string path = (m_dir / name).string();
    std::atomic<std::int32_t> progress{0};
    CollectingSink sink;
    EXPECT_TRUE(IndexUnityFile(format, progress, role, unity, path, sink).ok());
    return path;
  }

  Status Search(SearchRequest request, SearchSummary* summary = nullptr) {
    request.print_report = false;
    CollectingSink sink;
    const Status status = RunFileSearch(request, m_selection, sink, {}, summary);
    m_told.clear();
    for (const UserMessage& message : sink.Messages()) {
      m_told += message.file + ": " + message.text + "\n";
    }
    return status;
  }

  std::string m_told;  // what the last search told the user

  EngineSelection m_selection;
  CollectingSink m_sink;
};

struct SearchCase {
  std::string name;
  std::int32_t k;
  bool has_threshold;
  float threshold;
  bool exclude_self;
  bool least_memory;  // the smallest --memory it runs in
  bool sets;          // both sides cut into shards
};

class SearchCaseTest : public SearchJobTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchCaseTest, EqualsTheDefinition) {
  const SearchCase& c = GetParam();
  for (const std::uint32_t format : {IFP_MAGIC, SPA_MAGIC}) {
    const std::string ext = format == IFP_MAGIC ? ".ifp" : ".spa";
    // Both indexed as candidates when the search is of a library against itself: the
    // reference role is taken by turning one at load.
    std::string ref = Index("ref" + ext, format, ROLE_REFERENCE, 60);
    std::string cand = c.exclude_self ? Index("self" + ext, format, ROLE_CANDIDATE, 60)
                                      : Index("cand" + ext, format, ROLE_CANDIDATE, 40);
    if (c.exclude_self) ref = cand;
    const Loaded reference = LoadForDefinition(ref, format);
    const Loaded candidate = LoadForDefinition(cand, format);
    if (c.sets) {
      testing::SplitLibraryFile(ref, (m_dir / "ref.set").string(), {20, 0, 30, 13});
      testing::SplitLibraryFile(
          cand, (m_dir / "cand.set").string(),
          c.exclude_self ? std::vector<std::int32_t>{7, 50, 6} : std::vector<std::int32_t>{25, 18});
      ref = (m_dir / "ref.set").string();
      cand = (m_dir / "cand.set").string();
    }
    SearchRequest request;
    request.reference_path = ref;
    request.candidate_path = cand;
    request.out_path = (m_dir / "out.tsv").string();
    request.query.k = c.k;
    request.query.has_threshold = c.has_threshold;
    request.query.threshold = c.threshold;
    request.exclude_self = c.exclude_self;
    SearchSummary summary;
    if (c.least_memory) {
      // The smallest budget (in steps of two) the plan keeps to: the reference in chunks.
      for (std::uint64_t kib = 16; kib < 65536; kib *= 2) {
        request.memory = std::to_string(kib) + "K";
        if (Search(request, &summary).ok()) break;
      }
      EXPECT_GT(summary.reference_chunks, 1u) << ext;
    }
    ASSERT_TRUE(Search(request, &summary).ok()) << ext << m_told;
    int cut_ties = 0;
    EXPECT_EQ(Slurp(request.out_path),
              DefinedTable(reference, candidate, request.query, c.exclude_self, &cut_ties))
        << ext;
    if (c.name == "TiesAtTheKthPlace") {
      EXPECT_GT(cut_ties, 0) << ext << ": no tie at the cut, the rank rule goes untested";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchCaseTest,
    ::testing::Values(SearchCase{"BestMatch", 1, false, 0, false, false, false},
                      SearchCase{"TiesAtTheKthPlace", 2, false, 0, false, false, false},
                      SearchCase{"KLargerThanTheLibrary", 500, false, 0, false, false, false},
                      SearchCase{"ThresholdZeroKeepsEveryPair", 0, true, 0.0f, false, false, false},
                      SearchCase{"ThresholdOneKeepsEqualFingerprints", 0, true, 1.0f, false, false,
                                 false},
                      SearchCase{"ThresholdOneExcludingSelf", 0, true, 1.0f, true, false, false},
                      SearchCase{"ThresholdAndK", 3, true, 0.55f, false, false, false},
                      SearchCase{"ExcludeSelf", 5, true, 0.3f, true, false, false},
                      SearchCase{"Shards", 3, true, 0.4f, false, false, true},
                      SearchCase{"ShardsExcludingSelf", 2, false, 0, true, false, true},
                      SearchCase{"MemoryChunks", 6, true, 0.2f, true, true, true},
                      SearchCase{"MemoryChunksHighThreshold", 0, true, 0.8f, false, true, true}),
    [](const auto& test) { return test.param.name; });

TEST_F(SearchJobTest, KOneIsTheBestMatchOfACompare) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 60);
  const std::string cand = Index("cand.ifp", IFP_MAGIC, ROLE_CANDIDATE, 40);
  FingerprintLibrary reference;
  FingerprintLibrary candidate;
  CollectingSink sink;
  ASSERT_EQ(LoadFingerprintLibrary(ref, IFP_MAGIC, ROLE_REFERENCE, reference, sink),
            LoadOutcome::kLoaded);
  ASSERT_EQ(LoadFingerprintLibrary(cand, IFP_MAGIC, ROLE_CANDIDATE, candidate, sink),
            LoadOutcome::kLoaded);
  CompareRequest compare;
  compare.reference = reference;
  compare.candidate = candidate;
  const CompareResult best = m_selection.engine->Compare(compare);
  ASSERT_EQ(best.code, CompareCode::kOk);
  const NamesLoad ref_names = LoadNamesSidecar(ref, reference.nCount);
  const NamesLoad cand_names = LoadNamesSidecar(cand, candidate.nCount);
  std::map<std::uint64_t, std::string> by_record;
  for (std::int32_t i = 0; i < candidate.nCount; ++i) {
    const auto j = static_cast<std::size_t>(best.best_index[i]);
    by_record[cand_names.names.records[i]] =
        std::to_string(cand_names.names.records[i]) + "\t" + cand_names.names.names[i] + "\t1\t" +
        std::to_string(ref_names.names.records[j]) + "\t" + ref_names.names.names[j] + "\t" +
        ShortestFloatText(best.best_tc[i]) + "\n";
  }
  std::string expected = kSearchTableHeader;
  for (const auto& [record, row] : by_record) expected += row;
  SearchRequest request;
  request.reference_path = ref;
  request.candidate_path = cand;
  request.out_path = (m_dir / "out.tsv").string();
  request.query.k = 1;
  ASSERT_TRUE(Search(request).ok());
  EXPECT_EQ(Slurp(request.out_path), expected);
}

TEST_F(SearchJobTest, WithoutNamesRecordsAreLibraryPositions) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 8);
  std::filesystem::remove(NamesSidecarPath(ref));
  SearchRequest request;
  request.reference_path = ref;
  request.candidate_path = ref;
  request.out_path = (m_dir / "out.tsv").string();
  request.query.k = 1;
  request.exclude_self = true;
  ASSERT_TRUE(Search(request).ok());
  std::istringstream rows(Slurp(request.out_path));
  std::string line;
  std::getline(rows, line);
  for (int i = 0; std::getline(rows, line); ++i) {
    EXPECT_EQ(line.substr(0, line.find('\t')), std::to_string(i)) << line;
    EXPECT_EQ(line.substr(line.find('\t'), 4), "\t\t1\t") << line;
  }
}

TEST_F(SearchJobTest, EmptyLibrariesGiveTheHeaderAlone) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 8);
  Spit(m_dir / "empty.txt", "");
  std::atomic<std::int32_t> progress{0};
  CollectingSink sink;
  const std::string empty = (m_dir / "empty.ifp").string();
  ASSERT_TRUE(IndexUnityFile(IFP_MAGIC, progress, ROLE_CANDIDATE, (m_dir / "empty.txt").string(),
                             empty, sink)
                  .ok());
  for (const auto& [r, c] : {std::pair{ref, empty}, std::pair{empty, ref}}) {
    SearchRequest request;
    request.reference_path = r;
    request.candidate_path = c;
    request.out_path = (m_dir / "out.tsv").string();
    request.query.has_threshold = true;
    ASSERT_TRUE(Search(request).ok()) << r << " " << c;
    EXPECT_EQ(Slurp(request.out_path), kSearchTableHeader);
  }
}

TEST_F(SearchJobTest, RefusalsLeaveTheOutputAsItWas) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 20);
  const std::string other = Index("other.ifp", IFP_MAGIC, ROLE_CANDIDATE, 12);
  const std::string out = (m_dir / "out.tsv").string();
  Spit(out, "mine");
  struct Refusal {
    std::string why;
    SearchRequest request;
    ErrorKind kind;
  };
  SearchRequest base;
  base.reference_path = ref;
  base.candidate_path = other;
  base.out_path = out;
  base.query.k = 2;
  std::vector<Refusal> refusals;
  refusals.push_back({"nothing asked", base, ErrorKind::kInvalidArgument});
  refusals.back().request.query.k = 0;
  refusals.push_back({"different libraries with --exclude-self", base, ErrorKind::kRefused});
  refusals.back().request.exclude_self = true;
  refusals.push_back({"--checkpoint onto a file", base, ErrorKind::kInvalidArgument});
  refusals.back().request.checkpoint_dir = other;
  refusals.push_back({"output onto an input", base, ErrorKind::kRefused});
  refusals.back().request.out_path = ref;
  for (const Refusal& r : refusals) {
    EXPECT_EQ(Search(r.request).kind, r.kind) << r.why;
    EXPECT_EQ(Slurp(out), "mine") << r.why;
  }
}

TEST_F(SearchJobTest, ACancelledSearchLeavesTheOutputAsItWas) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 20);
  const std::string out = (m_dir / "out.tsv").string();
  Spit(out, "mine");
  SearchRequest request;
  request.reference_path = ref;
  request.candidate_path = ref;
  request.query.k = 3;
  request.out_path = out;
  request.print_report = false;
  const std::atomic<bool> cancel{true};
  FileCompareControl control;
  control.cancel = &cancel;
  EXPECT_EQ(RunFileSearch(request, m_selection, m_sink, control).kind, ErrorKind::kCancelled);
  EXPECT_EQ(Slurp(out), "mine");
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"out.tsv", "ref.ifp", "ref.ifp.names", "ref.ifp.txt"}));
}

TEST_F(SearchJobTest, SpilledSortedRunsGiveTheRowsSortedInMemory) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 60);
  SearchRequest request;
  request.reference_path = ref;
  request.candidate_path = ref;
  request.query.has_threshold = true;
  request.query.threshold = 0.0f;
  request.out_path = (m_dir / "in_memory.tsv").string();
  ASSERT_TRUE(Search(request).ok());
  // A budget whose quarter holds a few candidates' rows: many runs, merged.
  request.memory = "96K";
  request.out_path = (m_dir / "spilled.tsv").string();
  SearchSummary summary;
  ASSERT_TRUE(Search(request, &summary).ok()) << m_told;
  EXPECT_GT(summary.spilled_runs, 2u);
  EXPECT_EQ(Slurp(m_dir / "spilled.tsv"), Slurp(m_dir / "in_memory.tsv"));
  // The runs are gone.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tavrin-"), std::string::npos) << entry.path();
  }
}

TEST_F(SearchJobTest, AnOutputThatCannotBeWrittenStopsTheSearch) {
  const std::string ref = Index("ref.ifp", IFP_MAGIC, ROLE_REFERENCE, 20);
  SearchRequest request;
  request.reference_path = ref;
  request.candidate_path = ref;
  request.query.k = 3;
  request.out_path = "/dev/full";
  EXPECT_EQ(Search(request).kind, ErrorKind::kIo);
}

// Clustering: every member lies within T of its centroid, centroids come in descending
// neighbour count (equal counts by record), each compound is in exactly one cluster, and the
// output is in record order.
TEST_F(SearchJobTest, ClustersKeepTheirInvariants) {
  const std::string lib = Index("lib.ifp", IFP_MAGIC, ROLE_CANDIDATE, 80);
  const Loaded loaded = LoadForDefinition(lib, IFP_MAGIC);
  const float threshold = 0.5f;
  ClusterRequest request;
  request.library_path = lib;
  request.threshold = threshold;
  request.out_path = (m_dir / "clusters.tsv").string();
  request.print_report = false;
  ASSERT_TRUE(RunFileCluster(request, m_selection, m_sink, {}).ok());

  const std::size_t n = loaded.magnitude.size();
  const auto tc = [&](std::size_t x, std::size_t y) {
    std::int32_t c = 0;
    for (int w = 0; w < FP_WORDS; ++w) {
      c += std::popcount(loaded.words[x * FP_WORDS + w] & loaded.words[y * FP_WORDS + w]);
    }
    return Tanimoto(loaded.magnitude[x], loaded.magnitude[y], c);
  };
  std::map<std::uint64_t, std::size_t> position;  // record -> library position
  for (std::size_t j = 0; j < n; ++j) position[loaded.names.records[j]] = j;

  std::istringstream rows(Slurp(request.out_path));
  std::string line;
  std::getline(rows, line);
  EXPECT_EQ(line, "record\tname\tcluster\tis_centroid\tneighbours");
  std::vector<std::int64_t> cluster(n, -1);
  std::vector<std::int64_t> neighbours(n, 0);
  std::map<std::int64_t, std::size_t> centroid;  // cluster -> its centroid's position
  std::uint64_t last_record = 0;
  for (std::size_t row = 0; std::getline(rows, line); ++row) {
    std::istringstream fields(line);
    std::uint64_t record = 0;
    std::string name;
    std::int64_t id = 0;
    int is_centroid = 0;
    fields >> record;
    fields.ignore(1);
    std::getline(fields, name, '\t');
    fields >> id >> is_centroid >> neighbours[position.at(record)];
    if (row > 0) {
      EXPECT_GT(record, last_record);
    }
    last_record = record;
    const std::size_t j = position.at(record);
    EXPECT_EQ(name, loaded.names.names[j]);
    cluster[j] = id;
    if (is_centroid == 1) {
      EXPECT_TRUE(centroid.emplace(id, j).second) << "two centroids";
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::int64_t count = 0;
    for (std::size_t y = 0; y < n; ++y) count += y != j && tc(j, y) >= threshold;
    EXPECT_EQ(neighbours[j], count) << j;
    ASSERT_TRUE(centroid.count(cluster[j])) << j;
    EXPECT_GE(tc(j, centroid.at(cluster[j])), threshold) << j;
  }
  // Centroids were chosen in descending neighbour count, equal counts by record.
  for (std::int64_t id = 1; id < static_cast<std::int64_t>(centroid.size()); ++id) {
    const std::size_t earlier = centroid.at(id - 1);
    const std::size_t later = centroid.at(id);
    EXPECT_TRUE(neighbours[earlier] > neighbours[later] ||
                (neighbours[earlier] == neighbours[later] &&
                 loaded.names.records[earlier] < loaded.names.records[later]))
        << id;
  }
}

TEST_F(SearchJobTest, NeighbourListsBeyondTheBudgetAreRefusedWithTheirSize) {
  const std::string lib = Index("lib.ifp", IFP_MAGIC, ROLE_CANDIDATE, 40);
  FingerprintLibrary library;
  CollectingSink sink;
  ASSERT_EQ(LoadFingerprintLibrary(lib, IFP_MAGIC, ROLE_CANDIDATE, library, sink),
            LoadOutcome::kLoaded);
  NeighbourLists lists;
  // At T = 0 every pair is a neighbour: 43 x 42 pairs, far beyond 1 KiB.
  EXPECT_EQ(SelfNeighbours(*m_selection.engine, library, ROLE_CANDIDATE, 0.0f, 1, 1024, nullptr,
                           nullptr, lists, sink)
                .kind,
            ErrorKind::kTooLarge);
  ASSERT_FALSE(sink.Messages().empty());
  EXPECT_NE(sink.Messages().back().text.find("raise --threshold or --memory"), std::string::npos);
  ASSERT_TRUE(SelfNeighbours(*m_selection.engine, library, ROLE_CANDIDATE, 0.0f, 1, 1 << 20,
                             nullptr, nullptr, lists, sink)
                  .ok());
  EXPECT_EQ(lists.reference.size(), 43u * 42u);
}

TEST(ButinaTest, ACompoundJoinsTheFirstCentroidThatClaimsIt) {
  // 0-1-2-3 a chain, 4 alone: 1 and 2 have two neighbours each; 1 comes first by its key and
  // takes 0 and 2; 3 is left and makes its own cluster; 4 a singleton.
  NeighbourLists lists;
  lists.offsets = {0, 1, 3, 5, 6, 6};
  lists.reference = {1, 0, 2, 1, 3, 2};
  lists.tc.assign(6, 0.9f);
  const Clusters clusters = ButinaClusters(lists, {10, 11, 12, 13, 14});
  EXPECT_EQ(clusters.count, 3);
  EXPECT_EQ(clusters.cluster, (std::vector<std::int64_t>{0, 0, 0, 1, 2}));
  EXPECT_EQ(clusters.centroid, (std::vector<std::uint8_t>{0, 1, 0, 1, 1}));
  // With 2 before 1 by key, 2 takes 1 and 3, and 0 is left.
  const Clusters swapped = ButinaClusters(lists, {10, 12, 11, 13, 14});
  EXPECT_EQ(swapped.cluster, (std::vector<std::int64_t>{1, 0, 0, 0, 2}));
}

}  // namespace
}  // namespace tavrin
