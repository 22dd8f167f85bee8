#include "indexing/indexer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "library/library_file.h"
#include "tests/indexing/repeat_source.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using testing::BitString;
using testing::UnityRecord;

// The compounds of the format's worked example: A {3, 7}, B {5}, C {1, 2, 900}.
const std::string kExampleUnity = UnityRecord("A", BitString({3, 7})) +
                                  UnityRecord("B", BitString({5})) +
                                  UnityRecord("C", BitString({1, 2, 900})) + "\n";

std::string LibraryBytes(std::uint32_t magic, bool reference, std::int32_t count, std::int32_t dim,
                         const std::vector<std::int32_t>& mags,
                         const std::vector<std::uint32_t>& matrix) {
  const auto header =
      EncodeLibraryHeader({magic, static_cast<std::uint8_t>(reference ? 1 : 0), count, dim});
  std::string bytes(header.begin(), header.end());
  for (std::int32_t m : mags) bytes.append(reinterpret_cast<const char*>(&m), 4);
  for (std::uint32_t w : matrix) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

// 31 x 3 words of the packed example, compound-major (B, A, C) or dimension-major.
std::vector<std::uint32_t> PackedExample(bool reference) {
  std::vector<std::uint32_t> m(93, 0);
  const std::uint32_t word0[3] = {32, 136, 6};
  for (std::size_t j = 0; j < 3; ++j) m[reference ? j : j * 31] = word0[j];
  m[reference ? 28 * 3 + 2 : 2 * 31 + 28] = 16;
  return m;
}

// One of the two indexers, by its format.
struct IndexFn {
  std::uint32_t format = SPA_MAGIC;
  IndexResult operator()(std::atomic<std::int32_t>& progress, LibraryRole role,
                         const std::string& input, const std::string& output,
                         MessageSink& sink) const {
    return IndexUnityFile(format, progress, role, input, output, sink);
  }
  bool operator==(const IndexFn&) const = default;
};
IndexFn Sparse() {
  return {SPA_MAGIC};
}
IndexFn Packed() {
  return {IFP_MAGIC};
}

class IndexerTest : public ScratchDirTest {
 protected:
  std::string In() const { return m_dir / "in.txt"; }
  std::string Out() const { return m_dir / "out.lib"; }

  std::atomic<std::int32_t> m_progress{0};
  CollectingSink m_sink;
};

struct ExampleCase {
  std::string name;
  IndexFn index;
  bool reference;
  std::string expected;
};
void PrintTo(const ExampleCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkedExampleTest : public IndexerTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(WorkedExampleTest, ComesOutByteForByte) {
  const ExampleCase& c = GetParam();
  Spit(In(), kExampleUnity);
  const IndexResult r =
      c.index(m_progress, c.reference ? ROLE_REFERENCE : ROLE_CANDIDATE, In(), Out(), m_sink);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.nCount, 3);
  EXPECT_EQ(m_progress.load(), 101);
  EXPECT_TRUE(m_sink.Messages().empty());
  EXPECT_EQ(Slurp(Out()), c.expected);
  EXPECT_EQ(fs::file_size(Out()), c.index == Sparse() ? 61u : 397u);
  // Beside the library, no temporary file: only its names, by library position (B, A, C).
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.txt", "out.lib", "out.lib.names"}));
  const std::string names = Slurp(Out() + ".names");
  EXPECT_EQ(names.substr(names.find('\n') + 1), "1\tB\n0\tA\n2\tC\n");
}

INSTANTIATE_TEST_SUITE_P(
    BothFormatsBothRoles, WorkedExampleTest,
    ::testing::Values(
        ExampleCase{"SparseCandidate", Sparse(), false,
                    LibraryBytes(SPA_MAGIC, false, 3, 3, {1, 2, 3}, {5, 0, 0, 3, 7, 0, 1, 2, 900})},
        ExampleCase{"SparseReference", Sparse(), true,
                    LibraryBytes(SPA_MAGIC, true, 3, 3, {1, 2, 3}, {5, 3, 1, 0, 7, 2, 0, 0, 900})},
        ExampleCase{"PackedCandidate", Packed(), false,
                    LibraryBytes(IFP_MAGIC, false, 3, 31, {1, 2, 3}, PackedExample(false))},
        ExampleCase{"PackedReference", Packed(), true,
                    LibraryBytes(IFP_MAGIC, true, 3, 31, {1, 2, 3}, PackedExample(true))}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(IndexerTest, PacksBits0And31And991AndAll992IntoTheirWords) {
  std::string text;
  for (const std::string& line :
       {BitString({0}), BitString({31}), BitString({991}), std::string(992, '1'), BitString({})}) {
    text += "mol\n" + line + "\n";
  }
  Spit(In(), text);
  ASSERT_TRUE(IndexCompressedFingerprint(m_progress, ROLE_CANDIDATE, In(), Out(), m_sink).ok());
  // Library order: the empty one, then bits 0, 31, 991 (ties in file order), then all 992.
  std::vector<std::uint32_t> rows(5 * 31, 0);
  rows[31 + 0] = 1;
  rows[62 + 0] = 0x80000000u;
  rows[93 + 30] = 0x80000000u;
  for (int w = 0; w < 31; ++w) rows[124 + w] = 0xFFFFFFFFu;
  EXPECT_EQ(Slurp(Out()), LibraryBytes(IFP_MAGIC, false, 5, 31, {0, 1, 1, 1, 992}, rows));
}

TEST_F(IndexerTest, SparseRecordsWithoutBitsComeFirstAndHoldNoEntries) {
  Spit(In(), UnityRecord("a", BitString({})) + UnityRecord("b", BitString({})));
  ASSERT_TRUE(IndexSparseArray(m_progress, ROLE_REFERENCE, In(), Out(), m_sink).ok());
  EXPECT_EQ(Slurp(Out()), LibraryBytes(SPA_MAGIC, true, 2, 0, {0, 0}, {}));
}

struct LibraryFile {
  std::uint32_t magic = 0;
  bool reference = false;
  std::int32_t count = 0;
  std::int32_t dim = 0;
  std::vector<std::int32_t> mags;
  std::vector<std::int32_t> matrix;
};

LibraryFile ParseLibrary(const std::string& bytes) {
  LibraryFile lib;
  const LibraryFileHeader header =
      DecodeLibraryHeader(
          std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
          .fields;
  lib.magic = header.nMagic;
  lib.reference = header.bReference != 0;
  lib.count = header.nCount;
  lib.dim = header.nDim;
  const auto count = static_cast<std::size_t>(lib.count);
  lib.mags.resize(count);
  lib.matrix.resize(count * static_cast<std::size_t>(lib.dim));
  std::memcpy(lib.mags.data(), bytes.data() + kMagArrayOffset, 4 * count);
  std::memcpy(lib.matrix.data(), bytes.data() + LibraryMatrixOffset(count), 4 * lib.matrix.size());
  return lib;
}

// Random short fingerprints (missing bits are 0), and optionally one with all 992 bits.
std::string RandomUnity(int compounds, bool with_full, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text = with_full ? UnityRecord("full", std::string(992, '1')) : "";
  for (int i = 0; i < compounds; ++i) {
    std::string bits(2 + rng() % 80, '0');
    for (char& c : bits) c = rng() % 4 == 0 ? '1' : '0';
    text += UnityRecord("m", bits);
  }
  return text;
}

struct TransposeCase {
  std::string name;
  IndexFn index;
  int compounds;
  bool with_full;  // nDim 992 for .spa
};
void PrintTo(const TransposeCase& c, std::ostream* os) {
  *os << c.name;
}

class TransposeTest : public IndexerTest, public ::testing::WithParamInterface<TransposeCase> {};

TEST_P(TransposeTest, ReferenceAndCandidateFilesHoldTheSameEntriesTransposed) {
  const TransposeCase& c = GetParam();
  Spit(In(), RandomUnity(c.compounds, c.with_full, 7));
  ASSERT_TRUE(c.index(m_progress, ROLE_CANDIDATE, In(), m_dir / "cand", m_sink).ok());
  ASSERT_TRUE(c.index(m_progress, ROLE_REFERENCE, In(), m_dir / "ref", m_sink).ok());
  const LibraryFile cand = ParseLibrary(Slurp(m_dir / "cand"));
  const LibraryFile ref = ParseLibrary(Slurp(m_dir / "ref"));
  ASSERT_EQ(cand.count, c.compounds + (c.with_full ? 1 : 0));
  EXPECT_EQ(cand.dim, c.index == Sparse() ? cand.mags.back() : 31);
  EXPECT_EQ(ref.count, cand.count);
  EXPECT_EQ(ref.dim, cand.dim);
  EXPECT_EQ(ref.mags, cand.mags);
  EXPECT_TRUE(std::is_sorted(cand.mags.begin(), cand.mags.end()));
  const auto count = static_cast<std::size_t>(cand.count);
  const auto dim = static_cast<std::size_t>(cand.dim);
  std::vector<std::int32_t> transposed(ref.matrix.size());
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t s = 0; s < dim; ++s) transposed[j * dim + s] = ref.matrix[s * count + j];
  }
  EXPECT_TRUE(transposed == cand.matrix);
}

// Sizes that make both layouts go out in more than one band of 16 MiB.
INSTANTIATE_TEST_SUITE_P(ManyBands, TransposeTest,
                         ::testing::Values(TransposeCase{"Sparse", Sparse(), 6000, true},
                                           TransposeCase{"Packed", Packed(), 140000, false}),
                         [](const auto& tp) { return tp.param.name; });

TEST_F(IndexerTest, BothFormatsGiveTheSameOrderAndTheSameBits) {
  Spit(In(), RandomUnity(500, true, 11));
  ASSERT_TRUE(IndexSparseArray(m_progress, ROLE_CANDIDATE, In(), m_dir / "spa", m_sink).ok());
  ASSERT_TRUE(
      IndexCompressedFingerprint(m_progress, ROLE_CANDIDATE, In(), m_dir / "ifp", m_sink).ok());
  const LibraryFile spa = ParseLibrary(Slurp(m_dir / "spa"));
  const LibraryFile ifp = ParseLibrary(Slurp(m_dir / "ifp"));
  ASSERT_EQ(spa.count, 501);
  EXPECT_EQ(spa.mags, ifp.mags);
  for (std::size_t j = 0; j < 501; ++j) {
    std::vector<std::int32_t> from_words;
    for (int k = 0; k < 992; ++k) {
      if (static_cast<std::uint32_t>(ifp.matrix[j * 31 + k / 32]) >> (k % 32) & 1u) {
        from_words.push_back(k);
      }
    }
    from_words.resize(static_cast<std::size_t>(spa.dim), 0);
    const auto row = spa.matrix.begin() + static_cast<std::ptrdiff_t>(j * 992);
    ASSERT_EQ(std::vector<std::int32_t>(row, row + 992), from_words) << "compound " << j;
  }
}

// The core reads no environment: a front end passes the kernel in.
TEST_F(IndexerTest, TheLineKernelIsTheCallersChoiceAndNotTheEnvironments) {
  Spit(In(), kExampleUnity);
  const char* const old = std::getenv("TAVRIN_INDEX_KERNEL");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TAVRIN_INDEX_KERNEL", "portable", 1);
  const IndexResult chosen_by_default =
      IndexSparseArray(m_progress, ROLE_CANDIDATE, In(), Out(), m_sink);
  IndexingOptions options;
  options.kernel = LineKernel::kPortable;
  const IndexResult chosen =
      IndexSparseArray(m_progress, ROLE_CANDIDATE, In(), Out(), m_sink, options);
  if (old != nullptr) {
    ::setenv("TAVRIN_INDEX_KERNEL", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVRIN_INDEX_KERNEL");
  }
  EXPECT_EQ(chosen_by_default.kernel, LineKernelName(AvailableLineKernels().back()));
  EXPECT_EQ(chosen.kernel, "portable");
}

TEST(OrderByMagnitude, IsAscendingAndKeepsFileOrderWithinAMagnitude) {
  FpList records;
  for (int mag : {2, 1, 2, 0, 1, 992, 0}) {
    CFp fp;
    fp.m_nMag = mag;
    records.push_back(fp);
  }
  EXPECT_EQ(OrderByMagnitude(records), (std::vector<std::uint32_t>{3, 6, 1, 4, 0, 2, 5}));
  EXPECT_TRUE(OrderByMagnitude(FpList{}).empty());
}

struct NoRecordCase {
  std::string name;
  std::string text;
  std::string reason;  // part of the message that says why
};
void PrintTo(const NoRecordCase& c, std::ostream* os) {
  *os << c.name;
}

class NoRecordTest : public IndexerTest, public ::testing::WithParamInterface<NoRecordCase> {};

TEST_P(NoRecordTest, WritesAnEmptyLibraryAndSaysWhy) {
  Spit(In(), GetParam().text);
  for (const auto& [index, dim] : {std::pair{Sparse(), 0}, std::pair{Packed(), 31}}) {
    CollectingSink sink;
    const IndexResult r = index(m_progress, ROLE_CANDIDATE, In(), Out(), sink);
    EXPECT_TRUE(r.ok());
    const std::uint32_t magic = index == Sparse() ? SPA_MAGIC : IFP_MAGIC;
    EXPECT_EQ(Slurp(Out()), LibraryBytes(magic, false, 0, dim, {}, {}));
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].file, In());
    EXPECT_NE(sink.Messages()[0].text.find("no fingerprint found"), std::string::npos);
    EXPECT_NE(sink.Messages()[0].text.find(GetParam().reason), std::string::npos)
        << sink.Messages()[0].text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, NoRecordTest,
    ::testing::Values(NoRecordCase{"EmptyFile", "", "the file is empty"},
                      NoRecordCase{"CrLfLineEnds", "A\r\n" + BitString({3, 7}) + "\r\n\r\n",
                                   "CR LF"},
                      NoRecordCase{"BinaryJunk",
                                   std::string("\x7f"
                                               "ELF\x02\x01\x01\0\0\0\n\xff\xfe",
                                               13),
                                   "Is it a Unity fingerprint file?"}),
    [](const auto& tp) { return tp.param.name; });

// Records not of 992 bits: the window's indexing (default options) writes them as read and
// tells the user once the library is in place; strict_lengths refuses before writing.
class NotedSink : public MessageSink {
 public:
  using MessageSink::Message;
  explicit NotedSink(std::string watched) : m_watched(std::move(watched)) {}
  void Message(const UserMessage& message) override {
    texts.push_back(message.text);
    output_there.push_back(fs::exists(m_watched) && fs::file_size(m_watched) > 13);
  }
  std::vector<std::string> texts;
  std::vector<bool> output_there;

 private:
  std::string m_watched;
};

TEST_F(IndexerTest, RecordsOfTheWrongLengthAreNotedAfterWritingOrRefusedWhenStrict) {
  // Line 4 holds 500 bits: padded to 992.
  Spit(In(), UnityRecord("A", BitString({3})) + UnityRecord("B", std::string(500, '1')) + "\n");
  for (const bool strict : {false, true}) {
    Spit(Out(), "");
    IndexingOptions options;
    options.strict_lengths = strict;
    NotedSink sink(Out());
    const IndexResult r =
        IndexCompressedFingerprint(m_progress, ROLE_CANDIDATE, In(), Out(), sink, options);
    EXPECT_EQ(r.ok(), !strict);
    EXPECT_EQ(r.lengths.other_length, 1u);
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0].rfind("1 record does not have exactly 992 bits; the first begins at "
                                  "line 4 and has 500.",
                                  0),
              0u)
        << sink.texts[0];
    EXPECT_EQ(sink.output_there[0], !strict) << "the note comes after the library is written";
    EXPECT_EQ(fs::file_size(Out()), strict ? 0u : 13u + 2 * 4 * 32);
  }
}

// Failures: one message each, its text, file and reason, and an existing output left exactly
// as it was.
struct FailureCase {
  std::string name;
  std::function<void(const fs::path& dir)> prepare;
  std::string input;   // relative to the test folder
  std::string output;  // relative to the test folder
  std::string text;
  std::string reason;  // "" for any
  std::string file;    // relative
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailureTest : public IndexerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsAndLeavesTheOldOutputAndNoTemporaryFile) {
  const FailureCase& c = GetParam();
  Spit(In(), kExampleUnity);
  Spit(Out(), "old library");
  if (c.prepare) c.prepare(m_dir);
  const auto before = Entries();
  for (IndexFn index : {Sparse(), Packed()}) {
    CollectingSink sink;
    const IndexResult r =
        index(m_progress, ROLE_REFERENCE, m_dir / c.input, m_dir / c.output, sink);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].text, c.text);
    EXPECT_EQ(sink.Messages()[0].file, m_dir / c.file);
    if (!c.reason.empty()) {
      EXPECT_EQ(sink.Messages()[0].reason, c.reason);
    }
    EXPECT_FALSE(sink.Messages()[0].reason.empty());
    EXPECT_EQ(Slurp(Out()), "old library");
    EXPECT_EQ(Entries(), before);
  }
}

const char kOpenInput[] = "cannot open raw unity fingerprint file.";
const char kOpenOutput[] = "cannot open output file.";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailureCase{"MissingInput", nullptr, "missing.txt", "out.lib", kOpenInput,
                    "No such file or directory", "missing.txt"},
        FailureCase{"DirectoryAsInput", [](const fs::path& d) { fs::create_directory(d / "sub"); },
                    "sub", "out.lib", kOpenInput, "is a directory", "sub"},
        FailureCase{"OutputInAMissingFolder", nullptr, "in.txt", "nowhere/out.lib", kOpenOutput,
                    "No such file or directory", "nowhere/out.lib"},
        FailureCase{"OutputIsADirectory",
                    [](const fs::path& d) { fs::create_directory(d / "sub"); }, "in.txt", "sub",
                    kOpenOutput, "is a directory", "sub"},
        FailureCase{"OutputIsTheInput", nullptr, "in.txt", "./in.txt", kOpenOutput,
                    "it is the input file itself; choose another output file.", "./in.txt"},
        FailureCase{"OutputIsALinkToTheInput",
                    [](const fs::path& d) { fs::create_symlink(d / "in.txt", d / "link"); },
                    "in.txt", "link", kOpenOutput, "", "link"}),
    [](const auto& tp) { return tp.param.name; });

const std::string kCancelUnit = "x\n" + std::string(992, '1') + "\n";

// A generated input that sets the cancel flag once it has handed out `after` bytes, as a
// user's close or a signal would while the job runs.
class CancellingSource : public RepeatSource {
 public:
  CancellingSource(std::uint64_t count, std::uint64_t after, std::atomic<bool>& cancel)
      : RepeatSource(kCancelUnit, count), m_after(after), m_cancel(cancel) {}
  std::int64_t Read(char* buffer, std::size_t n) override {
    const std::int64_t got = RepeatSource::Read(buffer, n);
    m_given += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
    if (m_given >= m_after) m_cancel = true;
    return got;
  }

 private:
  std::uint64_t m_after;
  std::uint64_t m_given = 0;
  std::atomic<bool>& m_cancel;
};

struct CancelCase {
  std::string name;
  std::uint64_t after;       // bytes handed out before the flag is set
  std::uint64_t bytes_read;  // what the reader got through before it stopped
};
void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class CancelTest : public IndexerTest, public ::testing::WithParamInterface<CancelCase> {};

// 3000 records of 995 bytes: 2.85 MiB, three blocks of 1 MiB.
constexpr std::uint64_t kCancelRecords = 3000;
const std::uint64_t kCancelBytes = kCancelRecords * kCancelUnit.size();

TEST_P(CancelTest, StopsWritesNothingSaysNothingAndKeepsTheOldOutput) {
  const CancelCase& c = GetParam();
  for (bool compressed : {false, true}) {
    Spit(Out(), "old library");
    std::atomic<bool> cancel{c.after == 0};
    std::atomic<std::int32_t> write_progress{-1};
    CancellingSource source(kCancelRecords, c.after == 0 ? UINT64_MAX : c.after, cancel);
    IndexingOptions options;
    options.cancel = &cancel;
    options.write_progress = &write_progress;
    CollectingSink sink;
    const IndexResult r = compressed ? IndexUnitySource(IFP_MAGIC, m_progress, ROLE_REFERENCE,
                                                        source, "in.txt", Out(), sink, options)
                                     : IndexUnitySource(SPA_MAGIC, m_progress, ROLE_REFERENCE,
                                                        source, "in.txt", Out(), sink, options);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.status.kind == ErrorKind::kCancelled);
    EXPECT_EQ(r.bytes_read, c.bytes_read);
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(write_progress.load(), 0) << "stopped before anything was written";
    EXPECT_EQ(Slurp(Out()), "old library");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"out.lib"})) << "a temporary file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CancelTest,
    ::testing::Values(CancelCase{"BeforeTheFirstBlock", 0, 0},
                      CancelCase{"AfterTheFirstBlock", 1, 1u << 20},
                      // The whole input was read: the flag stops the job before it writes.
                      CancelCase{"WithTheLastBlock", kCancelBytes, kCancelBytes}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(IndexerTest, WithoutACancelTheWritingBarRunsTo100) {
  Spit(In(), kExampleUnity);
  std::atomic<std::int32_t> write_progress{-1};
  IndexingOptions options;
  options.write_progress = &write_progress;
  const IndexResult r = IndexSparseArray(m_progress, ROLE_REFERENCE, In(), Out(), m_sink, options);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.status.kind == ErrorKind::kCancelled);
  EXPECT_EQ(write_progress.load(), 100);
  EXPECT_EQ(m_progress.load(), 101);
}

TEST_F(IndexerTest, AnUnwritableFolderLeavesTheOldOutput) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Spit(In(), kExampleUnity);
  Spit(Out(), "old library");
  fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
  const IndexResult r = IndexSparseArray(m_progress, ROLE_CANDIDATE, In(), Out(), m_sink);
  fs::permissions(m_dir, fs::perms::owner_all);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(m_sink.Texts(), (std::vector<std::string>{kOpenOutput}));
  EXPECT_EQ(m_sink.Messages()[0].reason, "Permission denied");
  EXPECT_EQ(Slurp(Out()), "old library");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.txt", "out.lib"}));
}

// A file size limit makes write() fail with EFBIG, as a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit limited = m_old;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    ::signal(SIGXFSZ, m_old_handler);
  }

 private:
  rlimit m_old{};
  sighandler_t m_old_handler;
};

TEST_F(IndexerTest, AWriteErrorIsReportedAndLeavesTheOldOutput) {
  Spit(In(), kExampleUnity);
  Spit(Out(), "old library");
  IndexResult r;
  {
    FileSizeLimit limit(40);  // the header fits, the arrays do not
    r = IndexCompressedFingerprint(m_progress, ROLE_CANDIDATE, In(), Out(), m_sink);
  }
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].file, Out());
  EXPECT_EQ(m_sink.Messages()[0].text,
            "writing the library file failed (File too large); the file was left as it was.");
  EXPECT_EQ(Slurp(Out()), "old library");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.txt", "out.lib"}));
}

TEST_F(IndexerTest, ALibraryOf4GiBOrMoreIsRefusedBeforeAnythingIsWritten) {
  // 1081311 compounds of 992 set bits need 13 + 4 x 1081311 x 993 = 2^32 + 9 bytes; one
  // compound less would fit.
  RepeatSource source(std::string(992, '1') + "\n\n", 1081311);
  Spit(Out(), "old library");
  const IndexResult r =
      IndexUnitySource(SPA_MAGIC, m_progress, ROLE_CANDIDATE, source, "big.txt", Out(), m_sink);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].file, Out());
  EXPECT_NE(m_sink.Messages()[0].text.find("4294967305 bytes"), std::string::npos)
      << m_sink.Messages()[0].text;
  EXPECT_EQ(Slurp(Out()), "old library");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"out.lib"}));
}

// Caps the address space at what the process uses now plus `budget` bytes.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::uint64_t budget) {
    ::getrlimit(RLIMIT_AS, &m_old);
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t kib = 0;
    while (status >> key && key != "VmSize:") status.ignore(1 << 20, '\n');
    status >> kib;
    rlimit limited = m_old;
    limited.rlim_cur = kib * 1024 + budget;
    ::setrlimit(RLIMIT_AS, &limited);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &m_old); }

 private:
  rlimit m_old{};
};

// GCC and clang announce AddressSanitizer differently.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_TEST_UNDER_ASAN 1
#endif
#endif

TEST_F(IndexerTest, RunningOutOfMemoryIsReportedAndLeavesTheOldOutput) {
#if defined(TAVRIN_TEST_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#endif
  // 300000 records take 38 MB.
  RepeatSource source("11\n\n", 300000);
  Spit(Out(), "old library");
  IndexResult r;
  {
    AddressSpaceLimit limit(16u << 20);
    r = IndexUnitySource(IFP_MAGIC, m_progress, ROLE_REFERENCE, source, "in.txt", Out(), m_sink);
  }
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(m_sink.Messages().size(), 1u);
  EXPECT_EQ(m_sink.Messages()[0].text, "Memory Allocation Failed for Fingerprint Array.");
  EXPECT_EQ(m_sink.Messages()[0].file, "in.txt");
  EXPECT_EQ(m_sink.Messages()[0].reason.rfind("out of memory after ", 0), 0u);
  EXPECT_EQ(Slurp(Out()), "old library");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"out.lib"}));
}

}  // namespace
}  // namespace tavrin
