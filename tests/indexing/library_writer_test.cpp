#include "indexing/library_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

// Unity text of `count` random fingerprints of up to `max_bits` set bits (some empty), in
// lines no longer than they need to be (missing bits are 0).
std::string RandomUnity(int count, int max_bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string bits(static_cast<std::size_t>(std::clamp(4 * max_bits, 2, FP_BITS)), '0');
    const int set = static_cast<int>(rng() % static_cast<unsigned>(max_bits + 1));
    for (int b = 0; b < set; ++b) bits[rng() % bits.size()] = '1';
    text += testing::UnityRecord("m", bits);
  }
  return text + "\n";
}

FpList RecordsInLibraryOrder(const std::string& text) {
  MemoryByteSource source(text);
  std::atomic<std::int32_t> progress{0};
  UnityReadResult read = ReadUnityFingerprints(source, progress);
  EXPECT_TRUE(PutInLibraryOrder(read.records).ok());
  return std::move(read.records);
}

struct SinkCase {
  std::string name;
  std::uint32_t format;
  LibraryRole role;
  int compounds;
  int max_bits;
};
void PrintTo(const SinkCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteStage : public ScratchDirTest, public ::testing::WithParamInterface<SinkCase> {};

// The stages composed by hand into memory give the bytes the indexer writes to its file.
TEST_P(WriteStage, IntoMemoryGivesTheIndexersFileByteForByte) {
  const SinkCase& c = GetParam();
  const std::string text = RandomUnity(c.compounds, c.max_bits, 5);
  Spit(m_dir / "in.txt", text);
  std::atomic<std::int32_t> progress{0};
  CollectingSink messages;
  const IndexResult indexed =
      IndexUnityFile(c.format, progress, c.role, m_dir / "in.txt", m_dir / "lib", messages);
  ASSERT_TRUE(indexed.ok());

  MemoryByteSink memory;
  const LibraryWriteResult written =
      WriteLibrary(RecordsInLibraryOrder(text), c.format, c.role, memory);
  ASSERT_TRUE(written.status.ok()) << written.status.message;
  EXPECT_EQ(written.nCount, indexed.nCount);
  EXPECT_EQ(written.nDim, indexed.nDim);
  EXPECT_TRUE(memory.Bytes() == Slurp(m_dir / "lib"));
}

// 6000 compounds of up to 992 bits need two 16 MiB bands as a sparse reference; 140000
// packed candidates two as well.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WriteStage,
    ::testing::Values(SinkCase{"SparseReference", SPA_MAGIC, ROLE_REFERENCE, 300, 80},
                      SinkCase{"SparseCandidate", SPA_MAGIC, ROLE_CANDIDATE, 300, 80},
                      SinkCase{"PackedReference", IFP_MAGIC, ROLE_REFERENCE, 300, 80},
                      SinkCase{"PackedCandidate", IFP_MAGIC, ROLE_CANDIDATE, 300, 80},
                      SinkCase{"NoCompounds", SPA_MAGIC, ROLE_REFERENCE, 0, 0},
                      SinkCase{"SparseReferenceInTwoBands", SPA_MAGIC, ROLE_REFERENCE, 6000, 2000},
                      SinkCase{"PackedCandidateInTwoBands", IFP_MAGIC, ROLE_CANDIDATE, 140000, 8}),
    [](const auto& tp) { return tp.param.name; });

// Takes `room` bytes, then fails as a full disk does.
class FullSink : public ByteSink {
 public:
  explicit FullSink(std::size_t room) : m_room(room) {}
  bool Write(const void*, std::size_t n) override {
    if (m_failed || n > m_room) {
      m_failed = true;
      return false;
    }
    m_room -= n;
    m_taken += n;
    return true;
  }
  std::string Error() const override { return m_failed ? "No space left on device" : ""; }
  std::size_t taken() const { return m_taken; }

 private:
  std::size_t m_room;
  std::size_t m_taken = 0;
  bool m_failed = false;
};

TEST(WriteLibrary, ASinkThatFailsGivesAnIoErrorWithItsReason) {
  const FpList records = RecordsInLibraryOrder(RandomUnity(50, 40, 9));
  for (const std::size_t room : {0, 13, 100}) {
    FullSink sink(room);
    const LibraryWriteResult r = WriteLibrary(records, IFP_MAGIC, ROLE_REFERENCE, sink);
    EXPECT_EQ(r.status.kind, ErrorKind::kIo) << room;
    EXPECT_EQ(r.status.message, "No space left on device");
  }
}

TEST(WriteLibrary, RefusesRecordsOutOfLibraryOrderBeforeWritingAnything) {
  FpList records;
  for (int mag : {2, 1}) {
    CFp fp;
    for (int b = 0; b < mag; ++b) fp.m_words[0] |= 1u << b;
    fp.m_nMag = mag;
    records.push_back(fp);
  }
  FullSink sink(1 << 20);
  const LibraryWriteResult r = WriteLibrary(records, SPA_MAGIC, ROLE_CANDIDATE, sink);
  EXPECT_EQ(r.status.kind, ErrorKind::kInvalidArgument);
  EXPECT_NE(r.status.message.find("library order"), std::string::npos) << r.status.message;
  EXPECT_EQ(sink.taken(), 0u);
}

TEST(WriteLibrary, RefusesAnUnknownFormat) {
  const FpList records;
  MemoryByteSink sink;
  EXPECT_EQ(WriteLibrary(records, 0x1234, ROLE_CANDIDATE, sink).status.kind,
            ErrorKind::kInvalidArgument);
  EXPECT_TRUE(sink.Bytes().empty());
}

// Sets the flag after its `after`-th write, as a close or a signal would mid-write.
class StoppingSink : public MemoryByteSink {
 public:
  StoppingSink(int after, std::atomic<bool>& cancel) : m_after(after), m_cancel(cancel) {}
  bool Write(const void* data, std::size_t n) override {
    if (++m_writes == m_after) m_cancel = true;
    return MemoryByteSink::Write(data, n);
  }

 private:
  int m_after;
  int m_writes = 0;
  std::atomic<bool>& m_cancel;
};

// 300000 compounds as a compressed reference: 31 rows of 300000 words, 13 rows a band.
FpList ThreeBandsOfRecords() {
  FpList records;
  for (int i = 0; i < 300000; ++i) records.push_back(CFp{});
  return records;
}

TEST(WriteLibrary, ReportsProgressPerBandAndStopsAtTheNextBandOnceCancelled) {
  const FpList records = ThreeBandsOfRecords();
  const std::size_t head = 13 + 4 * 300000;
  const std::size_t band = 4 * 13 * std::size_t{300000};
  struct Case {
    int stop_after_write;  // 0: never
    std::vector<std::int32_t> progress;
    std::size_t bytes;
    ErrorKind kind;
  };
  // Writes: header, MagArray, then one per band.
  for (const Case& c :
       {Case{0, {41, 83, 100}, head + 4 * 31 * std::size_t{300000}, ErrorKind::kNone},
        Case{3, {41}, head + band, ErrorKind::kCancelled},
        Case{1, {}, head, ErrorKind::kCancelled}}) {
    std::atomic<bool> cancel{false};
    StoppingSink sink(c.stop_after_write, cancel);
    std::vector<std::int32_t> seen;
    LibraryWriteControl control;
    control.cancel = &cancel;
    control.progress = [&seen](std::int32_t per_cent) { seen.push_back(per_cent); };
    const LibraryWriteResult result =
        WriteLibrary(records, IFP_MAGIC, ROLE_REFERENCE, sink, control);
    EXPECT_EQ(result.status.kind, c.kind) << c.stop_after_write;
    EXPECT_EQ(seen, c.progress) << c.stop_after_write;
    EXPECT_EQ(sink.Bytes().size(), c.bytes) << c.stop_after_write;
  }
}

}  // namespace
}  // namespace tavrin
