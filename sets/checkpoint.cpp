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
                        const std::vector<std::int32_t>& counts) {
  namespace fs = std::filesystem;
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
                         "is the checkpoint of another comparison (other inputs or options); "
                         "give another folder, or delete this one to start afresh");
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsOurTemporary(name)) fs::remove(entry.path(), ec);  // left by a run that was killed
  }
  for (std::size_t b = 0; b < m_done.size(); ++b) {
    if (!fs::exists(BlockPath(b), ec)) continue;
    if (ReadBlock(b, nullptr)) {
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

}  // namespace tavrin
