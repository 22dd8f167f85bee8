// Molecule input speed: SMILES -> 992-bit fingerprint with RDKit, in molecules per second,
// on one core (the cost per molecule) and through the whole reader on every core (text
// reading, parsing and fingerprints together). Input: Debian's NCI set (rdkit-data), or
// TAVRIN_BENCH_SMILES=FILE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chem/molecule_reader.h"
#include "platform/parallel.h"

namespace {

using namespace tavrin;

std::string SmilesPath() {
  const char* path = std::getenv("TAVRIN_BENCH_SMILES");
  return path != nullptr ? path : "/usr/share/RDKit/Data/NCI/first_5K.smi";
}

std::vector<std::string> SmilesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto end = line.find_first_of(" \t");
    if (!line.empty()) out.push_back(line.substr(0, end));
  }
  return out;
}

void SkipUnlessReady(benchmark::State& state, const std::vector<std::string>& smiles) {
  if (!MoleculeInputAvailable()) state.SkipWithError("built without RDKit");
  if (smiles.empty()) state.SkipWithError(("no SMILES in " + SmilesPath()).c_str());
}

// One core: parse and fingerprint each molecule in turn.
void BM_FingerprintSmiles_OneCore(benchmark::State& state) {
  static const std::vector<std::string> smiles = SmilesOf(SmilesPath());
  SkipUnlessReady(state, smiles);
  std::size_t i = 0;
  std::int64_t bits = 0;
  for (auto _ : state) {
    const MoleculeFingerprint fp = FingerprintSmiles(smiles[i]);
    bits += fp.fp.m_nMag;
    if (++i == smiles.size()) i = 0;
  }
  benchmark::DoNotOptimize(bits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FingerprintSmiles_OneCore)->Unit(benchmark::kMicrosecond);

// The whole reader (file, batches, all cores); items are molecules, per wall-clock second.
void BM_ReadMolecules_AllCores(benchmark::State& state) {
  static const std::vector<std::string> smiles = SmilesOf(SmilesPath());
  SkipUnlessReady(state, smiles);
  std::uint64_t molecules = 0;
  for (auto _ : state) {
    std::atomic<std::int32_t> progress{0};
    MoleculeReadOptions options;
    options.threads = static_cast<int>(state.range(0));
    const MoleculeReadResult r =
        ReadMolecules(SmilesPath(), MoleculeFormat::kSmiles, progress, options);
    molecules += r.input_records;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(molecules));
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadMolecules_AllCores)
    ->Arg(1)
    ->Arg(HardwareThreads())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
