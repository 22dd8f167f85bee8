#include "tests/engine/test_kernels.h"

// Built here without any instruction-set flag: the compiler's generic vectors, the code the
// NEON kernel is made of, on any processor.
#include "engine/sliced_count.h"

namespace tavrin::test {

namespace {

bool Always() {
  return true;
}

void GenericPerCandidate(const detail::SlicedRefs& refs, std::int32_t t,
                         detail::SlicedCandidates& cands, const std::uint8_t* lanes, int nlanes) {
  detail::SlicedPerCandidate<detail::Row256>(refs, t, cands, lanes, nlanes);
}

void GenericPerReference(const detail::SlicedRefs& refs, std::int32_t t,
                         detail::SlicedCandidates& cands) {
  detail::SlicedPerReference(refs, t, cands);
}

void GenericSearchPerCandidate(const detail::SlicedRefs& refs, std::int32_t t,
                               const detail::SlicedCandidates& cands, const std::uint8_t* lanes,
                               int nlanes, detail::SearchLanes& search) {
  detail::SlicedSearchPerCandidate<detail::Row256>(refs, t, cands, lanes, nlanes, search);
}

void GenericSearchPerReference(const detail::SlicedRefs& refs, std::int32_t t,
                               const detail::SlicedCandidates& cands, detail::SearchLanes& search) {
  detail::SlicedSearchPerReference(refs, t, cands, search);
}

const detail::SlicedKernel kGenericSliced{&GenericPerCandidate, &GenericPerReference,
                                          &detail::SliceReferencesPortable,
                                          &GenericSearchPerCandidate, &GenericSearchPerReference};

}  // namespace

std::shared_ptr<const std::vector<detail::KernelEntry>> TestKernelTable() {
  static const auto table = [] {
    auto t = std::make_shared<std::vector<detail::KernelEntry>>(detail::BuiltInKernels());
    t->push_back(
        {"avx512-simde", &detail::Avx512SimdeKernel, &Always, nullptr, &detail::Avx512SimdeCounts});
    t->push_back({"sliced-generic", nullptr, &Always, &kGenericSliced, nullptr});
    t->push_back({"avx512-sliced-simde", nullptr, &Always, &detail::kAvx512SimdeSliced, nullptr});
    return t;
  }();
  return table;
}

std::vector<std::string> TestKernels() {
  std::vector<std::string> names;
  for (const detail::KernelEntry& k : *TestKernelTable()) names.emplace_back(k.name);
  return names;
}

std::vector<std::string> RunnableTestKernels() {
  std::vector<std::string> names;
  for (const detail::KernelEntry& k : *TestKernelTable()) {
    if (k.runnable()) names.emplace_back(k.name);
  }
  return names;
}

HostEngineOptions TestKernelOptions(const std::string& kernel, int threads, bool prune) {
  HostEngineOptions options;
  options.kernel = kernel;
  options.threads = threads;
  options.prune = prune;
  options.kernels = TestKernelTable();
  return options;
}

}  // namespace tavrin::test
