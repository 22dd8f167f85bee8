#include "indexing/fps_file.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <new>
#include <numeric>
#include <optional>

#include "indexing/text_file.h"
#include "platform/output_path.h"
#include "platform/output_plan.h"
#include "platform/texts.h"

namespace tavrin {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Lines read between looks at the cancel flag and updates of the bar.
constexpr std::uint64_t kLinesPerLook = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int32_t PercentOf(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(100, done * 100 / total));
}

std::string BitsText(std::size_t digits) {
  return std::to_string(digits) + " hex digits (" + std::to_string(digits * 4) + " bits)";
}

constexpr char kNoResizeAdvice[] =
    "tavrin compares 992-bit fingerprints and neither cuts nor pads them: make the fingerprints "
    "at 992 bits (e.g. rdkit2fps --fpSize 992).";

// "#num_bits=N": N, or -1 when the value is not a number.
long long NumBitsOf(std::string_view line) {
  constexpr std::string_view kKey = "#num_bits=";
  std::string_view value = line.substr(kKey.size());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  long long bits = -1;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), bits);
  return parsed.ec == std::errc() && parsed.ptr == value.data() + value.size() ? bits : -1;
}

}  // namespace

std::string FpsHex(const std::uint32_t* words) {
  std::string hex(kFpsHexDigits, '0');
  for (std::size_t b = 0; b < static_cast<std::size_t>(FP_BITS / 8); ++b) {
    const std::uint32_t byte = (words[b / 4] >> (8 * (b % 4))) & 0xFFu;
    hex[2 * b] = kHexDigits[byte >> 4];
    hex[2 * b + 1] = kHexDigits[byte & 0xFu];
  }
  return hex;
}

std::string ParseFpsHex(std::string_view hex, std::uint32_t* words) {
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (HexValue(hex[i]) < 0) {
      std::string why = "'";
      why += hex[i];
      return why + "' (column " + std::to_string(i + 1) + ") is not a hex digit";
    }
  }
  if (hex.size() % 2 != 0) {
    return "the fingerprint has " + std::to_string(hex.size()) +
           " hex digits, an odd number: every byte is two digits";
  }
  if (hex.size() != kFpsHexDigits) {
    return "the fingerprint has " + BitsText(hex.size()) + "; a 992-bit fingerprint has " +
           std::to_string(kFpsHexDigits) + ". " + kNoResizeAdvice;
  }
  std::fill(words, words + FP_WORDS, 0u);
  for (std::size_t b = 0; b < kFpsHexDigits / 2; ++b) {
    const auto byte =
        static_cast<std::uint32_t>(HexValue(hex[2 * b]) << 4 | HexValue(hex[2 * b + 1]));
    words[b / 4] |= byte << (8 * (b % 4));
  }
  return {};
}

FpsReadResult ReadFps(const std::string& path, std::atomic<std::int32_t>& progress,
                      const FpsReadOptions& options) {
  FpsReadResult result;
  progress.store(0);
  struct Done {
    std::atomic<std::int32_t>& progress;
    ~Done() { progress.store(101); }
  } done{progress};
  TextFile file;
  if (Status open = file.Open(path); !open.ok()) {
    result.status = open;
    return result;
  }
  const auto bad = [&](const std::string& why) {
    result.status = Status::Error(ErrorKind::kBadInput, why);
    result.error_line = file.LineNumber();
  };
  std::string line;
  bool in_header = true;
  try {
    while (file.NextLine(line)) {
      if (file.LineNumber() % kLinesPerLook == 0) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
          result.status = Status::Error(ErrorKind::kCancelled, "cancelled");
          return result;
        }
        progress.store(PercentOf(file.StoredBytesRead(), file.StoredLength()));
      }
      if (line.empty()) continue;
      if (line[0] == '#') {
        if (!in_header) {
          bad("a header line ('#') after the first fingerprint; the header comes first");
          return result;
        }
        if (line.starts_with("#num_bits=") && NumBitsOf(line) != FP_BITS) {
          bad(line + ": the file holds fingerprints of another size than 992 bits. " +
              kNoResizeAdvice);
          return result;
        }
        result.header.push_back(line);
        continue;
      }
      in_header = false;
      const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
      CFp fp;
      if (const std::string why = ParseFpsHex(std::string_view(line).substr(0, end), fp.m_words);
          !why.empty()) {
        bad(why);
        return result;
      }
      for (const std::uint32_t word : fp.m_words) fp.m_nMag += std::popcount(word);
      // The id: after the whitespace that ends the hex, up to a further tab.
      std::size_t id = line.find_first_not_of(" \t", end);
      id = std::min(id, line.size());
      const std::size_t id_end = std::min(line.find('\t', id), line.size());
      if (result.records.size() >= options.max_records) {
        result.status = Status::Error(
            ErrorKind::kInvalidArgument,
            "more than " + std::to_string(options.max_records) +
                " fingerprints: a library file must stay below 4 GiB. Split the FPS file and "
                "index the parts separately.");
        return result;
      }
      result.records.push_back(fp);
      result.ids.emplace_back(line, id, id_end - id);
    }
  } catch (const std::bad_alloc&) {
    result.status = Status::Error(
        ErrorKind::kOutOfMemory,
        "out of memory after " + std::to_string(result.records.size()) + " fingerprints");
    return result;
  }
  result.bytes_read = file.StoredBytesRead();
  if (!file.Error().ok()) {
    result.status = Status::Error(ErrorKind::kIo, "reading the file failed after line " +
                                                      std::to_string(file.LineNumber()) + " (" +
                                                      file.Error().message + ")");
  }
  return result;
}

RecordedFingerprint RecordedFingerprintOfFps(const std::vector<std::string>& header) {
  RecordedFingerprint recorded;
  recorded.fps_header = header;
  const std::optional<FingerprintKind> ours = FingerprintKindOfFpsType(recorded.FpsType());
  recorded.kind = ours ? FingerprintKindName(*ours) : kFpsFingerprints;
  return recorded;
}

IndexResult IndexFpsFile(std::uint32_t format, std::atomic<std::int32_t>& progress,
                         LibraryRole role, const std::string& input_path,
                         const std::string& output_path, MessageSink& sink,
                         const IndexingOptions& options) {
  IndexResult result;
  result.kernel = "FPS";
  const auto fail = [&](ErrorKind kind, const std::string& file, const std::string& text,
                        const std::string& reason = {}) {
    sink.Message(file, text, reason);
    result.status = Status::Error(kind, reason.empty() ? text : text + " " + reason);
    return result;
  };
  if (SameFile(input_path, output_path)) {
    return fail(ErrorKind::kRefused, output_path, kCannotOpenOutputText,
                "it is the input file itself; choose another output file.");
  }
  AtomicFileWriter out;
  if (!out.Open(output_path)) {
    return fail(ErrorKind::kIo, output_path, kCannotOpenOutputText, out.Error());
  }
  FpsReadOptions read_options;
  read_options.cancel = options.cancel;
  read_options.max_records =
      static_cast<std::uint64_t>(MaxCompoundsBelow(options.max_file_bytes, format));
  FpsReadResult read = ReadFps(input_path, progress, read_options);
  result.bytes_read = read.bytes_read;
  switch (read.status.kind) {
    case ErrorKind::kNone:
      break;
    case ErrorKind::kCancelled:
      result.status = read.status;
      return result;
    case ErrorKind::kBadInput:
      return fail(ErrorKind::kBadInput, input_path,
                  "line " + std::to_string(read.error_line) + ": " + read.status.message +
                      " Nothing was written.");
    case ErrorKind::kIo:
      return fail(ErrorKind::kIo, input_path,
                  read.bytes_read == 0 && read.records.empty()
                      ? "cannot open the FPS file: " + read.status.message
                      : read.status.message + "; the library file was not written.");
    case ErrorKind::kOutOfMemory:
      return fail(ErrorKind::kOutOfMemory, input_path, kFingerprintAllocationText,
                  read.status.message + "; the library file was not written.");
    case ErrorKind::kInvalidArgument:
      return fail(ErrorKind::kTooLarge, output_path, read.status.message);
    default:
      return fail(read.status.kind, input_path, read.status.message);
  }
  if (read.records.empty()) {
    const std::string text = options.refuse_empty
                                 ? "no fingerprint found, so no library was written."
                                 : "no fingerprint found, the library holds 0 compounds.";
    if (options.refuse_empty) return fail(ErrorKind::kBadInput, input_path, text);
    sink.Message(input_path, text);
  }
  IndexingOptions write_options = options;
  write_options.fingerprint = RecordedFingerprintOfFps(read.header);
  const IndexResult written = OrderAndWriteLibrary(
      read.records, format, role, out, output_path, sink,
      [&read](std::size_t i) -> NameEntry {
        return {i, read.ids[i]};
      },
      write_options);
  result.status = written.status;
  result.nCount = written.nCount;
  result.nDim = written.nDim;
  result.names_written = written.names_written;
  return result;
}

Status WriteFps(const FingerprintLibrary& lib, LibraryRole role, const CompoundNames* names,
                const RecordedFingerprint& fingerprint, ByteSink& out,
                const std::atomic<bool>* cancel) {
  std::string text = "#FPS1\n#num_bits=992\n";
  if (!fingerprint.fps_header.empty()) {
    for (const std::string& line : fingerprint.fps_header) {
      if (line == "#FPS1" || line.starts_with("#num_bits=")) continue;
      text.append(line).append("\n");
    }
  } else if (const std::optional<FingerprintKind> kind = fingerprint.Kind()) {
    text.append("#type=").append(FpsTypeOf(*kind)).append("\n");
  }
  const auto count = static_cast<std::size_t>(std::max(lib.nCount, 0));
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  const bool named = names != nullptr && names->records.size() == count;
  if (named) {
    std::stable_sort(order.begin(), order.end(), [names](std::uint32_t a, std::uint32_t b) {
      return names->records[a] < names->records[b];
    });
  }
  std::uint32_t words[FP_WORDS];
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint32_t j = order[n];
    DecodeCompoundWords(lib, role, j, words);
    text += FpsHex(words);
    const std::string id =
        named ? (j < names->names.size() ? names->names[j] : std::string()) : std::to_string(j);
    if (!id.empty()) text.append("\t").append(id);
    text += '\n';
    if (text.size() >= (std::size_t{1} << 16)) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        return Status::Error(ErrorKind::kCancelled, "cancelled");
      }
      if (!out.Write(text.data(), text.size())) return Status::Error(ErrorKind::kIo, out.Error());
      text.clear();
    }
  }
  if (!out.Write(text.data(), text.size())) return Status::Error(ErrorKind::kIo, out.Error());
  return Status::Ok();
}

bool IsForeignFpsFile(const std::string& path) {
  const OutputResolution resolved = ResolveOutputPath(path);
  if (!resolved.ok || resolved.target.kind != OutputKind::kRegularFile) return false;
  InputFile file;
  if (!file.Open(resolved.target.path) || file.Length() == 0) return false;
  constexpr std::string_view kMagic = "#FPS1";
  char start[kMagic.size()] = {};
  return file.Read(start, sizeof start) != static_cast<std::int64_t>(sizeof start) ||
         std::string_view(start, sizeof start) != kMagic;
}

FpsExportOutcome ExportFps(const FpsExportRequest& request, MessageSink& sink) {
  FpsExportOutcome outcome;
  OutputPlan outputs;
  for (const std::string& input : request.inputs) outputs.AddInput(input);
  if (Status added = outputs.Add("OUT", request.output, sink); !added.ok()) {
    outcome.status = added;
    return outcome;
  }
  outcome.on_standard_output = outputs.UsesStandardOutput();
  const std::string path = OutputPath(request.output);
  // Swapped arguments (`export --fps data.fps lib.ifp`) must not turn the user's file into FPS.
  if (!request.force && IsForeignFpsFile(path)) {
    const std::string text =
        "exists and is not an FPS file (it does not begin with \"#FPS1\"), so it was left as it "
        "is. Check the order of LIBRARY and OUT, or give --force to replace it.";
    sink.Message(request.output, text);
    outcome.status = Status::Error(ErrorKind::kKept, text);
    return outcome;
  }
  AtomicFileWriter out;
  if (!out.Open(path)) {
    sink.Message(request.output, "cannot write the FPS file: " + out.Error());
    outcome.status = Status::Error(ErrorKind::kIo, out.Error());
    return outcome;
  }
  const Status written =
      WriteFps(*request.lib, request.role, request.names, request.fingerprint, out, request.cancel);
  if (written.kind == ErrorKind::kCancelled) {
    outcome.status = written;
    return outcome;
  }
  if (!written.ok() || !out.Commit()) {
    const std::string why = written.ok() ? out.Error() : written.message;
    sink.Message(request.output, "cannot write the FPS file: " + why);
    outcome.status = Status::Error(ErrorKind::kIo, why);
  }
  return outcome;
}

}  // namespace tavrin
