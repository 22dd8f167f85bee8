#include "sets/set_indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "indexing/library_writer.h"
#include "library/names_sidecar.h"
#include "platform/file_io.h"
#include "platform/output_path.h"
#include "platform/parallel.h"
#include "sets/checksum.h"
#include "sets/set_generation.h"

namespace tavrin {

namespace {

constexpr int kMagnitudes = FP_BITS + 1;
constexpr std::size_t kSpillBufferBytes = 32u << 10;  // per magnitude, for words and names
constexpr std::size_t kSpillBufferWords = kSpillBufferBytes / 4;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Past 8 parsing threads the reading outruns any disk the spill goes to.
constexpr int kMostParsers = 8;

bool IsBitLine(std::string_view line) {
  if (line.size() < 2) return false;
  return std::all_of(line.begin(), line.end(), [](char ch) { return ch == '0' || ch == '1'; });
}

// The input a segment at a time. A segment ends once it holds `limit` bytes, right after the
// end of the next line that is not a bit line: that line closes the record before it, so no
// record is cut in two and each segment reads alone as the reader would read the whole.
class SegmentSource : public ByteSource {
 public:
  SegmentSource(ByteSource& input, std::uint64_t limit) : m_input(input), m_limit(limit) {}

  std::uint64_t Length() const override { return 0; }
  std::string Error() const override { return m_input.Error(); }

  std::int64_t Read(char* buffer, std::size_t n) override {
    if (m_segment_done) return 0;
    if (m_pos == m_data.size()) {
      const int got = Fill();
      if (got < 0) return -1;
      if (got == 0) {
        m_segment_done = true;
        return 0;
      }
    }
    if (m_cut == kNone && m_delivered + (m_data.size() - m_pos) >= m_limit) {
      const std::size_t from =
          m_pos + static_cast<std::size_t>(m_limit - std::min(m_limit, m_delivered));
      if (!FindCut(std::min(from, m_data.size() - 1))) return -1;
    }
    const std::size_t end = m_cut == kNone ? m_data.size() : m_cut;
    const std::size_t take = std::min(n, end - m_pos);
    std::copy_n(m_data.data() + m_pos, take, buffer);
    m_pos += take;
    m_delivered += take;
    if (m_pos == m_cut) {
      m_segment_done = true;
      m_cut = kNone;
    }
    return static_cast<std::int64_t>(take);
  }

  // Starts the next segment; false when the input is used up.
  bool NextSegment() {
    m_segment_done = false;
    m_delivered = 0;
    if (m_pos < m_data.size()) return true;
    const int got = Fill();
    return got > 0 || got < 0;  // an error is found by the reader
  }

  std::uint64_t BytesRead() const { return m_read; }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;

  // Appends the next chunk of input; the bytes already taken are dropped first.
  int Fill() {
    if (m_eof) return 0;
    if (m_pos > 0) {
      m_data.erase(0, m_pos);
      if (m_cut != kNone) m_cut -= m_pos;
      m_pos = 0;
    }
    const std::size_t have = m_data.size();
    m_data.resize(have + kReadChunk);
    const std::int64_t got = m_input.Read(m_data.data() + have, kReadChunk);
    m_data.resize(have + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    if (got < 0) return -1;
    if (got == 0) m_eof = true;
    m_read += static_cast<std::uint64_t>(got);
    return got > 0 ? 1 : 0;
  }

  // The cut: after the first non-bit line that starts after `from`, or at the input's end.
  bool FindCut(std::size_t from) {
    std::size_t offset = from - m_pos;  // positions move when Fill() drops taken bytes
    auto find_lf = [&](std::size_t start, std::size_t* at) {
      for (;;) {
        const std::size_t lf = m_data.find('\n', m_pos + start);
        if (lf != std::string::npos) {
          *at = lf - m_pos;
          return 1;
        }
        const int got = Fill();
        if (got <= 0) return got;
      }
    };
    std::size_t lf = 0;
    int found = find_lf(offset, &lf);
    while (found > 0) {
      std::size_t next = 0;
      found = find_lf(lf + 1, &next);
      if (found <= 0) break;
      if (!IsBitLine(std::string_view(m_data).substr(m_pos + lf + 1, next - lf - 1))) {
        m_cut = m_pos + next + 1;
        return true;
      }
      lf = next;
    }
    if (found < 0) return false;
    m_cut = m_data.size();  // the input ends first
    return true;
  }

  ByteSource& m_input;
  std::uint64_t m_limit;
  std::string m_data;
  std::size_t m_pos = 0;
  std::size_t m_cut = kNone;
  std::uint64_t m_delivered = 0;
  std::uint64_t m_read = 0;
  bool m_eof = false;
  bool m_segment_done = false;
};

// The rest of the current segment into `text`; false on a read error.
bool ReadSegment(SegmentSource& segments, std::string& text) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  for (;;) {
    const std::size_t have = text.size();
    text.resize(have + kStep);
    const std::int64_t got = segments.Read(text.data() + have, kStep);
    text.resize(have + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    if (got <= 0) return got == 0;
  }
}

// One segment's records on their way to the spill, with their names when they are kept.
struct SpillBatch {
  FpList records;
  RecordNames names;
  std::uint64_t first_record = 0;  // input record number of records[0]
  // The name line that ended the segments before: records[0]'s name when its own segment
  // has none before it.
  std::string carried_name;
};

// Appends `bytes` to the file at `path`.
Status AppendToFile(const std::string& path, const char* data, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  bool ok = fd >= 0;
  while (ok && bytes > 0) {
    const ssize_t put = ::write(fd, data, bytes);
    if (put < 0 && errno == EINTR) continue;
    ok = put > 0;
    if (ok) {
      data += put;
      bytes -= static_cast<std::size_t>(put);
    }
  }
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) return Status::Error(ErrorKind::kIo, "spilling fingerprints failed: " + ErrnoText(err));
  return Status::Ok();
}

// The spill: fingerprints by magnitude in files "NNN" of a scratch folder, each in input order;
// with names, each one's record number, name length and name in "NNN.names", in the same order.
class Spill {
 public:
  Spill(std::string dir, bool names) : m_dir(std::move(dir)), m_keep_names(names) {}
  ~Spill() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  Status Add(const SpillBatch& batch) {
    const FpList& records = batch.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const CFp& fp = records[i];
      const auto m = static_cast<std::size_t>(fp.m_nMag);
      std::vector<std::uint32_t>& buffer = m_buffers[m];
      buffer.insert(buffer.end(), fp.m_words, fp.m_words + FP_WORDS);
      ++m_counts[m];
      if (buffer.size() >= kSpillBufferWords) {
        Status status = Flush(fp.m_nMag);
        if (!status.ok()) return status;
      }
      if (!m_keep_names) continue;
      const std::string_view name =
          i == 0 && batch.names[0].empty() ? batch.carried_name : batch.names[i];
      const std::uint64_t record = batch.first_record + i;
      const auto length = static_cast<std::uint32_t>(name.size());
      std::string& names = m_name_buffers[m];
      names.append(reinterpret_cast<const char*>(&record), sizeof record);
      names.append(reinterpret_cast<const char*>(&length), sizeof length);
      names.append(name);
      if (names.size() >= kSpillBufferBytes) {
        Status status = FlushNames(fp.m_nMag);
        if (!status.ok()) return status;
      }
    }
    return Status::Ok();
  }

  Status FlushAll() {
    for (int m = 0; m < kMagnitudes; ++m) {
      Status status = Flush(m);
      if (status.ok()) status = FlushNames(m);
      if (!status.ok()) return status;
    }
    return Status::Ok();
  }

  std::uint64_t Count(int magnitude) const { return m_counts[static_cast<std::size_t>(magnitude)]; }
  std::string File(int magnitude) const { return m_dir + "/" + std::to_string(magnitude); }
  std::string NamesFile(int magnitude) const { return File(magnitude) + ".names"; }

 private:
  Status Flush(int magnitude) {
    std::vector<std::uint32_t>& buffer = m_buffers[static_cast<std::size_t>(magnitude)];
    if (buffer.empty()) return Status::Ok();
    Status status = AppendToFile(File(magnitude), reinterpret_cast<const char*>(buffer.data()),
                                 buffer.size() * 4);
    if (status.ok()) buffer.clear();
    return status;
  }

  Status FlushNames(int magnitude) {
    std::string& buffer = m_name_buffers[static_cast<std::size_t>(magnitude)];
    if (buffer.empty()) return Status::Ok();
    Status status = AppendToFile(NamesFile(magnitude), buffer.data(), buffer.size());
    if (status.ok()) buffer.clear();
    return status;
  }

  std::string m_dir;
  bool m_keep_names;
  std::array<std::vector<std::uint32_t>, kMagnitudes> m_buffers;
  std::array<std::string, kMagnitudes> m_name_buffers;
  std::array<std::uint64_t, kMagnitudes> m_counts{};
};

// The spilled fingerprints in library order: magnitude 0's file, then 1's, ...
class SpillReader {
 public:
  explicit SpillReader(const Spill& spill) : m_spill(spill) {}

  // Appends up to n fingerprints to `out`.
  Status Take(std::uint64_t n, FpList& out) {
    while (n > 0) {
      if (m_at == m_words.size()) {
        Status status = Refill();
        if (!status.ok()) return status;
        if (m_words.empty()) return Status::Error(ErrorKind::kInternal, "the spill ran out");
      }
      for (; n > 0 && m_at < m_words.size(); --n, m_at += FP_WORDS) {
        CFp fp;
        std::copy_n(m_words.data() + m_at, FP_WORDS, fp.m_words);
        fp.m_nMag = m_magnitude;
        out.push_back(fp);
      }
    }
    return Status::Ok();
  }

 private:
  Status Refill() {
    m_words.clear();
    m_at = 0;
    while (m_magnitude < kMagnitudes) {
      if (m_fd < 0 && m_spill.Count(m_magnitude) > 0) {
        m_fd = ::open(m_spill.File(m_magnitude).c_str(), O_RDONLY);
        if (m_fd < 0) return Status::Error(ErrorKind::kIo, "the spill file is gone");
      }
      if (m_fd >= 0) {
        m_words.resize(kReadChunk / 4 / FP_WORDS * FP_WORDS);
        const ssize_t got = ::read(m_fd, m_words.data(), m_words.size() * 4);
        if (got < 0) return Status::Error(ErrorKind::kIo, "reading the spill: " + ErrnoText(errno));
        m_words.resize(static_cast<std::size_t>(got) / 4 / FP_WORDS * FP_WORDS);
        if (!m_words.empty()) return Status::Ok();
        ::close(m_fd);
        m_fd = -1;
      }
      ++m_magnitude;
    }
    return Status::Ok();
  }

  const Spill& m_spill;
  std::int32_t m_magnitude = 0;
  int m_fd = -1;
  std::vector<std::uint32_t> m_words;
  std::size_t m_at = 0;

 public:
  ~SpillReader() {
    if (m_fd >= 0) ::close(m_fd);
  }
};

// A shard's record numbers and names, in library order.
struct ShardNames {
  std::vector<std::uint64_t> records;
  RecordNames names;
};

// The spilled names in library order, in step with SpillReader: the same magnitudes in the
// same order, as many names as fingerprints.
class NameSpillReader {
 public:
  explicit NameSpillReader(const Spill& spill) : m_spill(spill) {}
  ~NameSpillReader() {
    if (m_fd >= 0) ::close(m_fd);
  }
  NameSpillReader(const NameSpillReader&) = delete;
  NameSpillReader& operator=(const NameSpillReader&) = delete;

  // Appends the next n names to `out`.
  Status Take(std::uint64_t n, ShardNames& out) {
    constexpr std::size_t kEntryHead = sizeof(std::uint64_t) + sizeof(std::uint32_t);
    for (; n > 0; --n) {
      while (m_left == 0) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        if (++m_magnitude >= kMagnitudes) {
          return Status::Error(ErrorKind::kInternal, "the spill ran out of names");
        }
        m_left = m_spill.Count(m_magnitude);
        m_data.clear();
        m_at = 0;
        if (m_left == 0) continue;
        m_fd = ::open(m_spill.NamesFile(m_magnitude).c_str(), O_RDONLY);
        if (m_fd < 0) return Status::Error(ErrorKind::kIo, "the spill file of names is gone");
      }
      Status status = Need(kEntryHead);
      std::uint64_t record = 0;
      std::uint32_t length = 0;
      if (status.ok()) {
        std::memcpy(&record, m_data.data() + m_at, sizeof record);
        std::memcpy(&length, m_data.data() + m_at + sizeof record, sizeof length);
        status = Need(kEntryHead + length);
      }
      if (!status.ok()) return status;
      out.records.push_back(record);
      out.names.text.append(m_data, m_at + kEntryHead, length);
      out.names.ends.push_back(out.names.text.size());
      m_at += kEntryHead + length;
      --m_left;
    }
    return Status::Ok();
  }

 private:
  // At least `bytes` unread bytes in m_data.
  Status Need(std::size_t bytes) {
    while (m_data.size() - m_at < bytes) {
      m_data.erase(0, m_at);
      m_at = 0;
      const std::size_t have = m_data.size();
      m_data.resize(have + kReadChunk);
      const ssize_t got = ::read(m_fd, m_data.data() + have, kReadChunk);
      const int err = errno;
      m_data.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) return Status::Error(ErrorKind::kIo, "reading the spill: " + ErrnoText(err));
      if (got == 0) return Status::Error(ErrorKind::kInternal, "the spill ran out of names");
    }
    return Status::Ok();
  }

  const Spill& m_spill;
  int m_magnitude = -1;
  std::uint64_t m_left = 0;  // names of m_magnitude still to take
  int m_fd = -1;
  std::string m_data;
  std::size_t m_at = 0;
};

// Writes through to the file and checksums the bytes on the way.
class ChecksumSink : public ByteSink {
 public:
  explicit ChecksumSink(ByteSink& out) : m_out(out) {}
  bool Write(const void* data, std::size_t n) override {
    m_sum.Add(data, n);
    return m_out.Write(data, n);
  }
  std::string Error() const override { return m_out.Error(); }
  std::uint64_t Value() const { return m_sum.Value(); }

 private:
  ByteSink& m_out;
  Checksum m_sum;
};

struct WrittenShard {
  Status status;
  ShardInfo info;    // info.path: where the shard goes once placed
  std::string work;  // where it is written
  Status names;      // of the names file written beside `work`, when names are kept
};

// Writes the shard in the work folder and, given `names`, its names file beside it (whose
// digest is of the same bytes once the shard is placed).
WrittenShard WriteShard(const FpList& records, const ShardNames* names,
                        const SetIndexOptions& options, const SetGeneration& generation,
                        const std::string& file) {
  WrittenShard shard;
  shard.info.file = file;
  shard.info.path = generation.Folder() + "/" + file;
  shard.work = generation.WorkFolder() + "/" + file;
  AtomicFileWriter out;
  if (!out.Open(shard.work)) {
    shard.status = Status::Error(ErrorKind::kIo, "cannot open output file. " + out.Error());
    return shard;
  }
  ChecksumSink sink(out);
  LibraryWriteControl control;
  control.cancel = options.cancel;
  const LibraryWriteResult written =
      WriteLibrary(records, options.format, options.role, sink, control);
  if (!written.status.ok()) {
    shard.status = written.status;
    return shard;
  }
  if (!out.Commit()) {
    shard.status = Status::Error(ErrorKind::kIo, "writing the shard failed: " + out.Error());
    return shard;
  }
  shard.info.count = written.nCount;
  shard.info.dim = written.nDim;
  shard.info.min_magnitude = records.empty() ? 0 : records[0].m_nMag;
  shard.info.max_magnitude = records.empty() ? 0 : records[records.size() - 1].m_nMag;
  shard.info.checksum = sink.Value();
  shard.info.has_checksum = true;
  if (names != nullptr) {
    shard.names = WriteNamesSidecar(shard.work, records.size(),
                                    [names](std::size_t j) {
                                      return NameEntry{names->records[j], names->names[j]};
                                    },
                                    {kUnityFingerprints, {}});
  }
  return shard;
}

struct OversizedShard {
  std::int64_t index = -1;  // -1: every shard fits
  std::uint64_t bytes = 0;
};

// The first shard of `shard_size` whose file would pass options.max_file_bytes, from how many
// spilled compounds each magnitude has.
OversizedShard FirstShardTooLarge(const Spill& spill, std::uint64_t total, std::uint64_t shard_size,
                                  const SetIndexOptions& options) {
  std::uint64_t below = 0;  // compounds of the magnitudes before m
  int m = 0;
  for (std::uint64_t first = 0, s = 0; first < total; first += shard_size, ++s) {
    const std::uint64_t last = std::min(total, first + shard_size);
    while (below + spill.Count(m) < last) below += spill.Count(m++);  // m: compound last - 1's
    const std::int32_t dim = options.format == IFP_MAGIC ? FP_WORDS : m;
    const auto bytes = static_cast<std::uint64_t>(
        ExpectedLibraryFileLength(static_cast<std::int32_t>(last - first), dim));
    if (bytes > options.max_file_bytes) return {static_cast<std::int64_t>(s), bytes};
  }
  return {};
}

std::string FileBound(std::uint64_t max_file_bytes) {
  return max_file_bytes >= kMaxLibraryFileBytes
             ? "4 GiB (" + std::to_string(kMaxLibraryFileBytes + 1) + " bytes)"
             : std::to_string(max_file_bytes + 1) + " bytes";
}

// A segment's records and its line count, which places the next segment's lines in the file.
struct ParsedSegment {
  UnityReadResult read;
  std::uint64_t lines = 0;
  std::string text;  // the segment's buffer, handed back for the next segment
};

// Segments parsed on up to `parsers` threads at once, handed out in input order.
class SegmentParsers {
 public:
  SegmentParsers(SegmentSource& segments, const SetIndexOptions& options, int parsers)
      : m_segments(segments), m_segment_bytes(options.segment_bytes), m_parsers(parsers) {
    m_read_options.kernel = options.kernel;
    m_read_options.keep_names = options.keep_names;
  }
  ~SegmentParsers() { WaitAll(); }
  SegmentParsers(const SegmentParsers&) = delete;
  SegmentParsers& operator=(const SegmentParsers&) = delete;

  // Starts segments until `parsers` are under way or the input is used up; false when the
  // input cannot be read.
  bool Start() {
    while (!m_input_done && static_cast<int>(m_parsing.size()) < m_parsers) {
      if (!m_segments.NextSegment()) {
        m_input_done = true;
        break;
      }
      std::string text;
      if (m_spare_texts.empty()) {
        text.reserve(m_segment_bytes + (std::size_t{2} << 20));
      } else {
        text = std::move(m_spare_texts.back());
        m_spare_texts.pop_back();
        text.clear();
      }
      if (!ReadSegment(m_segments, text)) return false;
      m_parsing.push_back(std::async(std::launch::async, [this, text = std::move(text)]() mutable {
        ParsedSegment parsed;
        {
          MemoryByteSource source(text);
          std::atomic<std::int32_t> segment_progress{0};
          parsed.read = ReadUnityFingerprints(source, segment_progress, m_read_options);
        }
        parsed.lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        parsed.text = std::move(text);
        return parsed;
      }));
    }
    return true;
  }

  bool Done() const { return m_parsing.empty(); }

  // The next segment in input order; its buffer is kept for a later one.
  ParsedSegment Next() {
    ParsedSegment parsed = m_parsing.front().get();
    m_parsing.pop_front();
    m_spare_texts.push_back(std::move(parsed.text));
    return parsed;
  }

  void WaitAll() {
    for (auto& parse : m_parsing) parse.wait();
  }

 private:
  SegmentSource& m_segments;
  std::uint64_t m_segment_bytes;
  int m_parsers;
  UnityReadOptions m_read_options;
  std::deque<std::future<ParsedSegment>> m_parsing;
  // Segment buffers are reused: a fresh 64 MB buffer per segment has its pages faulted in
  // again every time, which cost twice the parsing's own time in the kernel.
  std::vector<std::string> m_spare_texts;
  bool m_input_done = false;
};

// Hands one segment's records at a time to the spill, on a thread of its own.
class SpillFeeder {
 public:
  explicit SpillFeeder(Spill& spill) : m_spill(spill) {}
  ~SpillFeeder() { Wait(); }
  SpillFeeder(const SpillFeeder&) = delete;
  SpillFeeder& operator=(const SpillFeeder&) = delete;

  // Waits for the batch before, then spills `batch`.
  Status Add(std::unique_ptr<SpillBatch> batch) {
    Status status = Wait();
    if (!status.ok()) return status;
    m_batch = std::move(batch);
    m_spilling = std::async(std::launch::async, [spill = &m_spill, batch = m_batch.get()] {
      return spill->Add(*batch);
    });
    return Status::Ok();
  }

  // Waits for the batch under way.
  Status Wait() {
    if (!m_spilling.valid()) return Status::Ok();
    Status status = m_spilling.get();
    m_batch.reset();
    return status;
  }

 private:
  Spill& m_spill;
  std::unique_ptr<SpillBatch> m_batch;
  std::future<Status> m_spilling;
};

// One run of IndexToSet, phase by phase: the input read into the spill, the checks on what was
// read, the shards filled from the spill and written, and the set put in place.
class SetIndexRun {
 public:
  SetIndexRun(const std::string& input_name, const std::string& set_path,
              const SetIndexOptions& options, std::atomic<std::int32_t>& progress,
              MessageSink& sink)
      : m_input_name(input_name),
        m_set_path(set_path),
        m_options(options),
        m_progress(progress),
        m_sink(sink) {}

  SetIndexResult Run(ByteSource& input) {
    m_progress.store(0);
    if (!ShardSizeFits()) return m_result;
    // Claimed first, so that an output that cannot be written is found before the input is read.
    const Status claimed = m_generation.Claim(m_set_path);
    if (!claimed.ok()) {
      m_sink.Message(m_set_path, "cannot open output file.", claimed.message);
      return m_result;
    }
    const std::string spill_dir = m_generation.WorkFolder() + "/spill";
    if (::mkdir(spill_dir.c_str(), 0700) != 0) {
      m_sink.Message(m_set_path, "cannot open output file.",
                     "no folder for the spill: " + ErrnoText(errno));
      return m_result;
    }
    Spill spill(spill_dir, m_options.keep_names);
    if (SpillInput(input, spill) && CheckSpilled(spill) && FillShards(spill)) Publish();
    return m_result;
  }

 private:
  // Sets result.cancelled when a stop was asked for.
  bool Stopped() {
    m_result.cancelled =
        m_options.cancel != nullptr && m_options.cancel->load(std::memory_order_relaxed);
    return m_result.cancelled;
  }

  std::uint64_t ShardSize() const { return static_cast<std::uint64_t>(m_options.shard_size); }

  // The shard size is in range, and a .ifp shard of it fits a file: every compound takes 128
  // bytes there, so that is known before reading.
  bool ShardSizeFits() {
    if (m_options.shard_size < 1 || m_options.shard_size > INT32_MAX) {
      m_sink.Message(m_set_path, "the shard size must be 1 to " + std::to_string(INT32_MAX) +
                                     " compounds, not " + std::to_string(m_options.shard_size) +
                                     ".");
      return false;
    }
    if (m_options.format != IFP_MAGIC) return true;
    const std::int64_t bytes =
        ExpectedLibraryFileLength(static_cast<std::int32_t>(ShardSize()), FP_WORDS);
    if (static_cast<std::uint64_t>(bytes) <= m_options.max_file_bytes) return true;
    m_sink.Message(m_set_path,
                   "a shard of " + std::to_string(ShardSize()) + " compounds would be " +
                       std::to_string(bytes) + " bytes, but a library file must stay below " +
                       FileBound(m_options.max_file_bytes) + ". Choose a smaller --shard-size.");
    return false;
  }

  // Reads the input into the spill: segments are parsed on several threads at once and
  // spilled in input order (ties keep the file's order) on a thread of their own, while this
  // thread cuts the text into segments.
  bool SpillInput(ByteSource& input, Spill& spill) {
    SegmentSource segments(input, m_options.segment_bytes);
    const std::uint64_t length = input.Length();
    SpillFeeder feeder(spill);
    SegmentParsers parsers(segments, m_options,
                           std::clamp(ThreadsOrAll(m_options.threads) - 1, 1, kMostParsers));
    // A name line that ends a segment names the first record of a later one.
    std::string carried_name;
    std::uint64_t lines_before = 0;  // lines of the segments taken so far
    auto fail = [&](const std::string& file, const std::string& text) {
      parsers.WaitAll();
      feeder.Wait();
      if (!text.empty()) m_sink.Message(file, text);
      return false;
    };
    for (;;) {
      if (Stopped()) return fail(m_set_path, {});
      if (!parsers.Start()) {
        return fail(m_input_name,
                    "reading the file failed (" + segments.Error() + "); the set was not written.");
      }
      if (parsers.Done()) break;
      ParsedSegment parsed = parsers.Next();
      UnityReadResult& read = parsed.read;
      m_result.kernel = LineKernelName(read.kernel);
      m_crlf_lines += read.crlf_lines;
      if (read.lengths.other_length > 0) {
        RecordLengths& lengths = m_result.lengths;
        if (lengths.other_length == 0) {
          lengths.first_line = lines_before + read.lengths.first_line;
          lengths.first_bits = read.lengths.first_bits;
        }
        lengths.other_length += read.lengths.other_length;
      }
      lines_before += parsed.lines;
      if (read.out_of_memory) {
        return fail(m_input_name, "Memory Allocation Failed for Fingerprint Array.");
      }
      auto batch = std::make_unique<SpillBatch>();
      batch->first_record = m_total;
      m_total += read.records.size();
      if (m_options.keep_names) {
        batch->carried_name = carried_name;
        if (!read.records.empty() || !read.trailing_name.empty()) {
          carried_name = std::move(read.trailing_name);
        }
      }
      batch->records = std::move(read.records);
      batch->names = std::move(read.names);
      const Status status = feeder.Add(std::move(batch));
      if (!status.ok()) return fail(m_set_path, status.message);
      if (length > 0) {
        m_progress.store(static_cast<std::int32_t>(
            std::min<std::uint64_t>(100, segments.BytesRead() * 100 / length)));
      }
    }
    Status status = feeder.Wait();
    if (status.ok()) status = spill.FlushAll();
    if (!status.ok()) {
      m_sink.Message(m_set_path, status.message);
      return false;
    }
    m_result.bytes_read = segments.BytesRead();
    m_progress.store(101);
    return true;
  }

  // What the one-file indexer would refuse (a record of another length when strict, no
  // record when empty input is refused) and a shard too large for a file: both before any
  // shard is written.
  bool CheckSpilled(const Spill& spill) {
    if (Stopped()) return false;
    if (m_result.lengths.other_length > 0 && m_options.strict_lengths) {
      m_sink.Message(m_input_name, RecordLengthNote(m_result.lengths, true));
      return false;
    }
    if (m_total == 0) {
      m_sink.Message(m_input_name, NoFingerprintReason(m_result.bytes_read, m_crlf_lines,
                                                       !m_options.refuse_empty));
      if (m_options.refuse_empty) return false;
    }
    const OversizedShard too_large = FirstShardTooLarge(spill, m_total, ShardSize(), m_options);
    if (too_large.index >= 0) {
      m_sink.Message(m_set_path, "shard " + std::to_string(too_large.index) + " would be " +
                                     std::to_string(too_large.bytes) +
                                     " bytes, but a library file must stay below " +
                                     FileBound(m_options.max_file_bytes) +
                                     "; nothing was written. Choose a smaller --shard-size.");
      return false;
    }
    return true;
  }

  std::uint64_t ShardCount() const {
    return std::max<std::uint64_t>(1, (m_total + ShardSize() - 1) / ShardSize());
  }

  void Reached(SetIndexStage stage) {
    if (m_options.on_stage) m_options.on_stage(stage);
  }

  // Fills the shards from the spill in library order, each written (in the work folder) while
  // the next one fills.
  bool FillShards(const Spill& spill) {
    SpillReader reader(spill);
    NameSpillReader name_reader(spill);
    std::future<WrittenShard> writing;
    std::unique_ptr<FpList> writing_records;
    std::unique_ptr<ShardNames> writing_names;
    auto collect = [&]() -> bool {
      if (!writing.valid()) return true;
      m_written.push_back(writing.get());
      writing_records.reset();
      writing_names.reset();
      const WrittenShard& last = m_written.back();
      if (last.status.ok()) {
        Reached(SetIndexStage::kShardWritten);
        return true;
      }
      if (last.status.kind == ErrorKind::kCancelled || Stopped()) {
        m_result.cancelled = true;
      } else {
        m_sink.Message(last.info.path, last.status.message);
      }
      return false;
    };
    auto fail = [&] {
      collect();
      return false;
    };
    for (std::uint64_t s = 0; s < ShardCount(); ++s) {
      if (Stopped()) return fail();
      auto records = std::make_unique<FpList>();
      std::unique_ptr<ShardNames> names;
      Status status;
      try {
        const std::uint64_t count = std::min(ShardSize(), m_total - s * ShardSize());
        status = reader.Take(count, *records);
        if (status.ok() && m_options.keep_names) {
          names = std::make_unique<ShardNames>();
          status = name_reader.Take(count, *names);
        }
      } catch (const std::bad_alloc&) {
        status = Status::Error(ErrorKind::kOutOfMemory,
                               "Memory Allocation Failed for Fingerprint Array.");
      }
      if (!status.ok()) {
        m_sink.Message(m_set_path, status.message);
        return fail();
      }
      if (!collect()) return fail();
      writing_records = std::move(records);
      writing_names = std::move(names);
      const std::string file =
          m_generation.ShardFile(static_cast<std::size_t>(s), m_options.format);
      writing = std::async(std::launch::async, [this, file, records = writing_records.get(),
                                                names = writing_names.get()] {
        return WriteShard(*records, names, m_options, m_generation, file);
      });
    }
    if (!collect() || Stopped()) return fail();
    return true;
  }

  // Places the shards beside the manifest under their generation's names and renames the
  // manifest over the old one, the only step that changes the set; then the old set's files go.
  void Publish() {
    LibrarySet& set = m_result.set;
    set.path = m_set_path;
    set.manifest = true;
    set.format = m_options.format;
    set.role = m_options.role;
    for (const WrittenShard& w : m_written) {
      ShardInfo info = w.info;
      info.first = static_cast<std::int64_t>(set.count);
      set.count += info.count;
      set.dim = std::max(set.dim, info.dim);
      set.shards.push_back(info);
    }
    // Names go with every shard or with none: a set named in part gives no names.
    bool named = m_options.keep_names;
    for (const WrittenShard& w : m_written) {
      if (named && !w.names.ok()) {
        m_sink.Message(NamesSidecarPath(w.info.path), "the names were not written (" +
                                                          w.names.message +
                                                          "); the set is complete without names");
        named = false;
      }
    }
    std::vector<std::string> files;
    for (const WrittenShard& w : m_written) {
      files.push_back(w.info.file);
      if (named) files.push_back(NamesSidecarPath(w.info.file));
    }
    const Status placed = m_generation.Place(files);
    if (!placed.ok()) {
      m_sink.Message(m_set_path, placed.message + "; the set was left as it was.");
      return;
    }
    Reached(SetIndexStage::kShardsPlaced);
    const std::string text = FormatLibrarySetManifest(set);
    AtomicFileWriter manifest;
    if (!manifest.Open(m_generation.ManifestPath()) || !manifest.Write(text.data(), text.size())) {
      m_sink.Message(m_set_path, "writing the manifest failed (" + manifest.Error() +
                                     "); the set was left as it was.");
      return;
    }
    if (Stopped()) return;
    const Status committed = m_generation.Commit(manifest, set);
    if (!committed.ok()) {
      m_sink.Message(m_set_path, "writing the manifest failed (" + committed.message +
                                     "); the set was left as it was.");
      return;
    }
    m_result.ok = true;
    Reached(SetIndexStage::kManifestPlaced);
    m_generation.Finish();
    m_result.late_stop =
        m_options.cancel != nullptr && m_options.cancel->load(std::memory_order_relaxed);
    if (m_result.lengths.other_length > 0) {
      m_sink.Message(m_input_name, RecordLengthNote(m_result.lengths, false));
    }
  }

  const std::string& m_input_name;
  const std::string& m_set_path;
  const SetIndexOptions& m_options;
  std::atomic<std::int32_t>& m_progress;
  MessageSink& m_sink;
  SetIndexResult m_result;
  SetGeneration m_generation;
  std::uint64_t m_total = 0;  // compounds read
  std::uint64_t m_crlf_lines = 0;
  std::vector<WrittenShard> m_written;
};

}  // namespace

SetIndexResult IndexToSet(ByteSource& input, const std::string& input_name,
                          const std::string& set_path, const SetIndexOptions& options,
                          std::atomic<std::int32_t>& progress, MessageSink& sink) {
  return SetIndexRun(input_name, set_path, options, progress, sink).Run(input);
}

SetIndexResult IndexFileToSet(const std::string& input_path, const std::string& set_path,
                              const SetIndexOptions& options, std::atomic<std::int32_t>& progress,
                              MessageSink& sink) {
  InputFile in;
  if (!in.Open(input_path)) {
    sink.Message(input_path, "cannot open raw unity fingerprint file.", in.Error());
    return {};
  }
  if (SameFile(input_path, set_path)) {
    sink.Message(set_path, "cannot open output file.",
                 "it is the input file itself; choose another output file.");
    return {};
  }
  FileByteSource source(in);
  return IndexToSet(source, input_path, set_path, options, progress, sink);
}

std::string SetIndexResult::StopNote() const {
  return ok ? "the stop came once the new set was in place, so it was finished: the set is complete"
            : "indexing stopped; the set was left as it was";
}

SetIndexOptions SetIndexOptionsFor(std::uint32_t format, LibraryRole role,
                                   const IndexingOptions& options, bool force) {
  SetIndexOptions set_options;
  set_options.format = format;
  set_options.role = role;
  set_options.kernel = options.kernel;
  set_options.max_file_bytes = options.max_file_bytes;
  set_options.refuse_empty = options.refuse_empty;
  set_options.strict_lengths = options.strict_lengths;
  set_options.cancel = options.cancel;
  set_options.force = force;
  set_options.keep_names = options.keep_names;
  return set_options;
}

}  // namespace tavrin
