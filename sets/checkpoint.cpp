#include "sets/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#include "sets/checksum.h"
#include "sets/set_compare.h"

namespace tavrin {

namespace {

constexpr char kBlockMagic[8] = {'T', 'V', 'R', 'N', 'B', 'L', 'K', '1'};
constexpr char kNeighbourMagic[8] = {'T', 'V', 'R', 'N', 'N', 'B', 'R', '1'};
constexpr char kRunFile[] = "run";
constexpr std::size_t kBlockHeaderBytes = 8 + 8 + 8 + 8 + 8;

// Makes a rename inside `dir` survive a power loss.
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string ReadWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T Get(const std::string& in, std::size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

// The temporary file of a save that was killed before its rename: AtomicFileWriter names it
// after the file it becomes (TemporaryNamePrefix) and six random letters or digits.
bool IsOurTemporary(const std::string& name) {
  constexpr std::size_t kBlockName = 6 + 8;  // "block." and the block's eight digits
  const bool block = name.compare(0, 6, "block.") == 0 && name.size() > kBlockName &&
                     std::all_of(name.begin() + 6, name.begin() + kBlockName,
                                 [](char c) { return c >= '0' && c <= '9'; });
  const std::string target = block ? name.substr(0, kBlockName) : std::string(kRunFile);
  const std::string prefix = TemporaryNamePrefix(target);
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

Status Checkpoint::Open(const std::string& dir, const std::string& identity,
                        const std::vector<std::int64_t>& firsts,
                        const std::vector<std::int32_t>& counts, CheckpointKind kind) {
  namespace fs = std::filesystem;
  m_kind = kind;
  m_dir = dir;
  m_firsts = firsts;
  m_counts = counts;
  m_done.assign(firsts.size(), false);
  m_damaged = 0;
  m_identity_hash = ChecksumOf(identity.data(), identity.size());
  std::error_code ec;
  const std::string run_path = dir + "/" + kRunFile;
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec)) {
      return Status::Error(ErrorKind::kIo, "cannot create the checkpoint folder: " + ec.message());
    }
  } else if (!fs::is_directory(dir, ec)) {
    return Status::Error(ErrorKind::kInvalidArgument, "is not a folder");
  }
  if (!fs::exists(run_path, ec)) {
    if (!fs::is_empty(dir, ec)) {
      return Status::Error(ErrorKind::kInvalidArgument,
                           "is neither empty nor a checkpoint folder; give an empty or new folder");
    }
    AtomicFileWriter writer;
    if (!writer.Open(run_path) || !writer.Write(identity.data(), identity.size()) ||
        !writer.Commit()) {
      return Status::Error(ErrorKind::kIo, "cannot write the checkpoint: " + writer.Error());
    }
    SyncFolder(dir);
    return Status::Ok();
  }
  bool ok = false;
  const std::string stored = ReadWhole(run_path, &ok);
  if (!ok) return Status::Error(ErrorKind::kIo, "cannot read its run file");
  if (stored != identity) {
    return Status::Error(ErrorKind::kInvalidArgument,
                         std::string("is the checkpoint of another ") +
                             (kind == CheckpointKind::kNeighbours ? "search" : "comparison") +
                             " (other inputs or options); give another folder, or delete this "
                             "one to start afresh");
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsOurTemporary(name)) fs::remove(entry.path(), ec);  // left by a run that was killed
  }
  for (std::size_t b = 0; b < m_done.size(); ++b) {
    if (!fs::exists(BlockPath(b), ec)) continue;
    const bool whole = kind == CheckpointKind::kNeighbours ? ReadNeighbours(b, nullptr, nullptr)
                                                           : ReadBlock(b, nullptr);
    if (whole) {
      m_done[b] = true;
    } else {
      ++m_damaged;
    }
  }
  return Status::Ok();
}

std::size_t Checkpoint::DoneCount() const {
  return static_cast<std::size_t>(std::count(m_done.begin(), m_done.end(), true));
}

std::string Checkpoint::BlockPath(std::size_t block) const {
  char name[32];
  std::snprintf(name, sizeof name, "/block.%08zu", block);
  return m_dir + name;
}

std::string Checkpoint::BlockHeader(std::size_t block) const {
  std::string bytes;
  bytes.append(m_kind == CheckpointKind::kNeighbours ? kNeighbourMagic : kBlockMagic, 8);
  Put<std::uint64_t>(bytes, m_identity_hash);
  Put<std::uint64_t>(bytes, block);
  Put<std::int64_t>(bytes, m_firsts[block]);
  Put<std::int64_t>(bytes, m_counts[block]);
  return bytes;
}

Status Checkpoint::Save(const BlockResult& result) {
  const std::size_t n = result.best_tc.size();
  std::string bytes;
  bytes.reserve(kBlockHeaderBytes + 8 * n + 8);
  bytes.append(kBlockMagic, sizeof kBlockMagic);
  Put<std::uint64_t>(bytes, m_identity_hash);
  Put<std::uint64_t>(bytes, result.block);
  Put<std::int64_t>(bytes, result.first);
  Put<std::int64_t>(bytes, static_cast<std::int64_t>(n));
  bytes.append(reinterpret_cast<const char*>(result.best_tc.data()), 4 * n);
  bytes.append(reinterpret_cast<const char*>(result.best_index.data()), 4 * n);
  Put<std::uint64_t>(bytes, ChecksumOf(bytes.data(), bytes.size()));
  AtomicFileWriter writer;
  if (!writer.Open(BlockPath(result.block)) || !writer.Write(bytes.data(), bytes.size()) ||
      !writer.Commit()) {
    return Status::Error(ErrorKind::kIo, "cannot save a finished block: " + writer.Error());
  }
  SyncFolder(m_dir);
  if (result.block < m_done.size()) m_done[result.block] = true;
  return Status::Ok();
}

bool Checkpoint::ReadBlock(std::size_t block, BlockResult* result) const {
  bool ok = false;
  const std::string bytes = ReadWhole(BlockPath(block), &ok);
  const auto n = static_cast<std::size_t>(m_counts[block]);
  if (!ok || bytes.size() != kBlockHeaderBytes + 8 * n + 8) return false;
  if (std::memcmp(bytes.data(), kBlockMagic, sizeof kBlockMagic) != 0 ||
      Get<std::uint64_t>(bytes, 8) != m_identity_hash || Get<std::uint64_t>(bytes, 16) != block ||
      Get<std::int64_t>(bytes, 24) != m_firsts[block] ||
      Get<std::int64_t>(bytes, 32) != static_cast<std::int64_t>(n) ||
      Get<std::uint64_t>(bytes, bytes.size() - 8) != ChecksumOf(bytes.data(), bytes.size() - 8)) {
    return false;
  }
  if (result != nullptr) {
    result->block = block;
    result->first = m_firsts[block];
    result->best_tc.resize(n);
    result->best_index.resize(n);
    std::memcpy(result->best_tc.data(), bytes.data() + kBlockHeaderBytes, 4 * n);
    std::memcpy(result->best_index.data(), bytes.data() + kBlockHeaderBytes + 4 * n, 4 * n);
  }
  return true;
}

Status Checkpoint::Load(std::size_t block, BlockResult& result) const {
  if (!ReadBlock(block, &result)) {
    return Status::Error(
        ErrorKind::kIo,
        "block " + std::to_string(block) + " of the checkpoint changed or vanished while running");
  }
  return Status::Ok();
}

// --- Search blocks ---

NeighbourBlockWriter::NeighbourBlockWriter() : m_checksum(std::make_unique<Checksum>()) {}
NeighbourBlockWriter::~NeighbourBlockWriter() = default;

bool NeighbourBlockWriter::Put(const void* data, std::size_t n) {
  m_checksum->Add(data, n);
  return m_file.Write(data, n);
}

bool NeighbourBlockWriter::Append(const NeighbourBlock& piece) {
  const std::size_t candidates = piece.offsets.empty() ? 0 : piece.offsets.size() - 1;
  if (candidates == 0) return true;
  if (piece.first != m_next || piece.first + static_cast<std::int64_t>(candidates) > m_end) {
    // The engine hands rows over in order: anything else is a fault, and saving it would pass it
    // on to every later run.
    m_file.Abort();
    return false;
  }
  m_next += static_cast<std::int64_t>(candidates);
  const std::uint64_t header[3] = {candidates, static_cast<std::uint64_t>(piece.first),
                                   piece.offsets.back()};
  return Put(header, sizeof header) &&
         Put(piece.offsets.data(), piece.offsets.size() * sizeof(std::uint64_t)) &&
         Put(piece.reference.data(), piece.reference.size() * sizeof(std::int32_t)) &&
         Put(piece.tc.data(), piece.tc.size() * sizeof(float));
}

Status NeighbourBlockWriter::Commit() {
  if (m_checkpoint == nullptr || m_next != m_end) {
    m_file.Abort();
    return Status::Error(ErrorKind::kInternal, "a search block's rows did not cover the block");
  }
  const std::uint64_t end = 0;
  if (!Put(&end, sizeof end)) {
    return Status::Error(ErrorKind::kIo, "cannot save a finished block: " + m_file.Error());
  }
  const std::uint64_t sum = m_checksum->Value();
  if (!m_file.Write(&sum, sizeof sum) || !m_file.Commit()) {
    return Status::Error(ErrorKind::kIo, "cannot save a finished block: " + m_file.Error());
  }
  SyncFolder(m_checkpoint->m_dir);
  m_checkpoint->m_done[m_block] = true;
  return Status::Ok();
}

Status Checkpoint::BeginNeighbours(std::size_t block, NeighbourBlockWriter& writer) {
  writer.m_checkpoint = this;
  writer.m_block = block;
  writer.m_next = m_firsts[block];
  writer.m_end = m_firsts[block] + m_counts[block];
  if (!writer.m_file.Open(BlockPath(block))) {
    return Status::Error(ErrorKind::kIo, "cannot save a finished block: " + writer.m_file.Error());
  }
  const std::string header = BlockHeader(block);
  if (!writer.Put(header.data(), header.size())) {
    return Status::Error(ErrorKind::kIo, "cannot save a finished block: " + writer.m_file.Error());
  }
  return Status::Ok();
}

bool Checkpoint::ReadNeighbours(std::size_t block, const NeighbourSink* out, bool* stopped) const {
  std::ifstream in(BlockPath(block), std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(BlockPath(block), ec);
  if (ec) return false;
  Checksum sum;
  std::uint64_t left = size;
  auto read = [&](void* to, std::size_t n) {
    if (n > left || !in.read(static_cast<char*>(to), static_cast<std::streamsize>(n))) {
      return false;
    }
    left -= n;
    sum.Add(to, n);
    return true;
  };
  const std::string expected = BlockHeader(block);
  std::string header(expected.size(), '\0');
  if (!read(header.data(), header.size()) || header != expected) return false;
  std::int64_t next = m_firsts[block];
  const std::int64_t end = m_firsts[block] + m_counts[block];
  for (;;) {
    std::uint64_t piece[3] = {0, 0, 0};
    if (!read(piece, sizeof piece[0])) return false;
    if (piece[0] == 0) break;
    if (!read(piece + 1, 2 * sizeof piece[0])) return false;
    const std::uint64_t candidates = piece[0];
    const std::uint64_t pairs = piece[2];
    // Sizes from the file are checked against what is left of it before anything is allocated.
    if (static_cast<std::int64_t>(piece[1]) != next ||
        candidates > static_cast<std::uint64_t>(end - next) ||
        (candidates + 1) * sizeof(std::uint64_t) > left ||
        pairs > (left - (candidates + 1) * sizeof(std::uint64_t)) / 8) {
      return false;
    }
    NeighbourBlock rows;
    rows.first = next;
    rows.offsets.resize(candidates + 1);
    rows.reference.resize(pairs);
    rows.tc.resize(pairs);
    if (!read(rows.offsets.data(), rows.offsets.size() * sizeof(std::uint64_t)) ||
        !read(rows.reference.data(), pairs * sizeof(std::int32_t)) ||
        !read(rows.tc.data(), pairs * sizeof(float))) {
      return false;
    }
    if (rows.offsets.front() != 0 || rows.offsets.back() != pairs ||
        !std::is_sorted(rows.offsets.begin(), rows.offsets.end())) {
      return false;
    }
    next += static_cast<std::int64_t>(candidates);
    if (out != nullptr && !(*out)(std::move(rows))) {
      *stopped = true;
      return false;
    }
  }
  const std::uint64_t value = sum.Value();
  std::uint64_t stored = 0;
  if (left != sizeof stored || !in.read(reinterpret_cast<char*>(&stored), sizeof stored)) {
    return false;
  }
  return next == end && stored == value;
}

Status Checkpoint::LoadNeighbours(std::size_t block, const NeighbourSink& out) const {
  bool stopped = false;
  if (ReadNeighbours(block, &out, &stopped)) return Status::Ok();
  if (stopped) return Status::Error(ErrorKind::kIo, "");
  return Status::Error(ErrorKind::kIo, "block " + std::to_string(block) +
                                           " of the checkpoint changed or vanished while running");
}

}  // namespace tavrin
