// Comparison set-ups for the GPU engine tests, on the engine tests' library builder and
// definition, so every engine is checked against the same reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/comparison.h"
#include "gpu/cuda_engine.h"
#include "tests/engine/definition.h"
#include "tests/engine/library_builder.h"

namespace tavrin::gpu_test {

using test::Fingerprint;

// `count` fingerprints in library order. density < 0: related chemistry (families, exact
// duplicates, empty compounds); otherwise each bit set with that probability.
std::vector<Fingerprint> MakeFingerprints(int count, double density, std::uint32_t seed);

// A request over both lists in one format, and the definition's answer to it.
struct Comparison {
  CompareRequest request;
  test::DefinedResult expected;
};
Comparison MakeComparison(const std::vector<Fingerprint>& reference,
                          const std::vector<Fingerprint>& candidate, std::uint32_t format,
                          bool exclude_self);

// The definition over fingerprints that keep the format's promises: with `exclude_self`,
// candidate i against reference i + shift counts as Tc 0.0.
test::DefinedResult BestByDefinition(const std::vector<Fingerprint>& reference,
                                     const std::vector<Fingerprint>& candidate, bool exclude_self,
                                     std::int64_t shift);

// `got` succeeded and equals `want` in every bin, best value and best index.
void ExpectSameResult(const CompareResult& got, const test::DefinedResult& want);
void ExpectSameResult(const CompareResult& got, const CompareResult& want);

// The pipeline's name as a part of a test's name: "Tensor", "Fused", "Classic".
std::string PipelineTestName(CudaPipeline pipeline);

}  // namespace tavrin::gpu_test
