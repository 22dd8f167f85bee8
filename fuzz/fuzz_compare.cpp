// Host engine on two small fuzzed libraries. Every kernel this CPU runs, with pruning on and
// off, on one thread and two, must give the same result code, histogram and best matches,
// equal to the comparison as defined, computed plainly from the rows. Libraries of real
// fingerprints (magnitudes equal to the bit counts) must count every candidate in the histogram;
// damaged ones (any entries, any magnitudes) may be refused but must never crash.
//
// Input: flags, reference count, candidate count (one byte each, or two with flags 0x20 and
// 0x40), then the compounds. A well-formed compound
// is a byte n then n two-byte bit numbers (n = 255: 124 bytes of bitmap instead); a damaged
// one is a magnitude then entries, raw.
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "engine/host_engine.h"
#include "fuzz/fuzz_check.h"
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"

namespace {

using namespace tavrin;
using test::RawCompound;

test::Fingerprint ReadFingerprint(fuzz::ByteReader& in) {
  test::Fingerprint fp;
  const std::uint8_t n = in.U8();
  if (n == 255) {
    for (int k = 0; k < FP_BITS; k += 8) {
      const std::uint8_t byte = in.U8();
      for (int b = 0; b < 8; ++b) fp[static_cast<std::size_t>(k + b)] = (byte >> b) & 1;
    }
    return fp;
  }
  for (int i = 0; i < n; ++i) fp.set(in.U16() % FP_BITS);
  return fp;
}

RawCompound ReadDamaged(fuzz::ByteReader& in, std::int32_t dim, bool wide) {
  RawCompound c;
  c.magnitude = wide ? in.I32() : static_cast<std::int8_t>(in.U8());
  for (std::int32_t s = 0; s < dim; ++s) {
    c.entries.push_back(wide ? in.I32() : static_cast<std::int16_t>(in.U16()));
  }
  return c;
}

bool SameResult(const CompareResult& x, const CompareResult& y) {
  return x.code == y.code && x.hist == y.hist && x.best_tc == y.best_tc &&
         x.best_index == y.best_index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint32_t format = (flags & 0x01) ? IFP_MAGIC : SPA_MAGIC;
  const bool exclude_self = flags & 0x02;
  const bool damaged = flags & 0x04;
  const bool wide = flags & 0x08;
  const bool sorted = flags & 0x10;
  // Usually a few compounds; on request enough references for several slices of the
  // bit-sliced kernel and enough candidates for several batches. Missing bytes read as empty
  // compounds, so large counts cost no input.
  const std::size_t nref = (flags & 0x20) ? in.U16() % 720 : in.U8() % 48;
  const std::size_t ncand = (flags & 0x40) ? in.U16() % 160 : in.U8() % 48;

  std::vector<RawCompound> ref;
  std::vector<RawCompound> cand;
  std::int32_t ref_dim = -1;
  std::int32_t cand_dim = -1;
  if (damaged) {
    ref_dim = in.U8() % 40;
    cand_dim = in.U8() % 40;
    for (std::size_t j = 0; j < nref; ++j) ref.push_back(ReadDamaged(in, ref_dim, wide));
    for (std::size_t i = 0; i < ncand; ++i) cand.push_back(ReadDamaged(in, cand_dim, wide));
  } else {
    std::vector<test::Fingerprint> ref_fps;
    std::vector<test::Fingerprint> cand_fps;
    for (std::size_t j = 0; j < nref; ++j) ref_fps.push_back(ReadFingerprint(in));
    for (std::size_t i = 0; i < ncand; ++i) cand_fps.push_back(ReadFingerprint(in));
    if (sorted) {
      test::SortByMagnitude(ref_fps);
      test::SortByMagnitude(cand_fps);
    }
    ref = test::ToRaw(ref_fps, format);
    cand = test::ToRaw(cand_fps, format);
  }
  CompareRequest request;
  request.reference = test::BuildLibrary(ref, format, ROLE_REFERENCE, ref_dim);
  request.candidate = test::BuildLibrary(cand, format, ROLE_CANDIDATE, cand_dim);
  request.exclude_self = exclude_self;
  ref_dim = request.reference.nDim;
  cand_dim = request.candidate.nDim;

  CompareResult first;
  bool have_first = false;
  for (const std::string& kernel : AvailableHostKernels()) {
    for (const bool prune : {true, false}) {
      for (const int threads : {1, 2}) {
        HostEngineOptions options;
        options.kernel = kernel;
        options.prune = prune;
        options.threads = threads;
        const auto engine = MakeHostEngine(options);
        FUZZ_CHECK(engine != nullptr);
        request.threads = threads;
        const CompareResult got = engine->Compare(request);
        FUZZ_CHECK(got.code == CompareCode::kOk || got.code == CompareCode::kBadLibrary);
        FUZZ_CHECK(got.code == CompareCode::kOk || !got.message.empty());
        if (!damaged) FUZZ_CHECK(got.code == CompareCode::kOk);
        if (!have_first) {
          first = got;
          have_first = true;
        }
        FUZZ_CHECK(SameResult(got, first));
      }
    }
  }
  if (first.code == CompareCode::kOk) {
    const test::DefinedResult defined =
        test::CompareByDefinition(ref, ref_dim, cand, cand_dim, format, exclude_self);
    FUZZ_CHECK(first.hist == defined.hist && first.best_tc == defined.best_tc &&
               first.best_index == defined.best_index);
    if (!damaged) {
      std::int64_t total = 0;
      for (const std::int32_t n : first.hist) total += n;
      FUZZ_CHECK(total == static_cast<std::int64_t>(ncand));
    }
  }
  return 0;
}
