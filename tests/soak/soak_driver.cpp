// Soak driver: many index, load and compare jobs through the window's controller on the real
// core, with a UI that keeps nothing, printing the resident set size as it goes. Exits 1
// when the resident set grew by more than the bound between the end of the warm-up and the
// end, or when a job did not end as it should; 2 on bad arguments.
//
// Usage: tavrin_soak [--rounds N] [--compounds N] [--warmup N] [--bound-mib M] [--every N] DIR
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "app/controller.h"
#include "app/core_services.h"
#include "app/tavrin_dlg.h"
#include "library/library_format.h"
#include "tests/support/unity_text.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Answers dialogs from a queue, says Yes to every question, records nothing else: a soak
// must not mistake a growing log for a leak.
class QuietUi : public UiServices {
 public:
  void MessageBox(const std::string& text, const std::string& detail) override {
    ++boxes;
    last_box = text + " / " + detail;
  }
  bool AskYesNo(const std::string&) override { return true; }
  std::optional<std::string> FileDialog(const FileDialogRequest&, const std::string&) override {
    if (answers.empty()) return std::nullopt;
    std::string answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void SetTimer(int, int) override {}
  void KillTimer(int) override {}
  void Invalidate(std::optional<Rect>, bool) override {}
  void UpdateWindow() override {}
  void CheckMenuItem(int, bool) override {}
  void PostToWindow(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
  }
  std::uint32_t TickCount() override { return ++m_tick; }
  void ShowAbout() override {}
  void SetBusy(bool) override {}
  void CloseWindow() override {}

  void RunPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m_mutex);
        if (m_posted.empty()) return;
        task = std::move(m_posted.front());
        m_posted.pop_front();
      }
      task();
    }
  }

  std::deque<std::string> answers;
  int boxes = 0;
  std::string last_box;

 private:
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_posted;
  std::uint32_t m_tick = 0;
};

long RssKib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Unity records of random fingerprints, 16 lines of 62 bits each.
void WriteUnity(const fs::path& path, int compounds, unsigned seed) {
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary);
  for (int n = 0; n < compounds; ++n) {
    // Densities from sparse to dense, as real libraries mix them.
    std::bernoulli_distribution bit(0.02 + 0.3 * (n % 10) / 10.0);
    std::string bits(FP_BITS, '0');
    for (char& c : bits) c = bit(rng) ? '1' : '0';
    out << testing::UnityRecord("compound " + std::to_string(n), bits, 62);
  }
}

struct Options {
  int rounds = 1000;
  int compounds = 1000;
  int warmup = 50;
  long bound_mib = 64;
  int every = 50;
  fs::path dir;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](long& into) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      into = std::strtol(argv[++i], &end, 10);
      return *end == '\0' && into >= 0;
    };
    long v = 0;
    if (a == "--rounds" || a == "--compounds" || a == "--warmup" || a == "--every") {
      if (!number(v) || v > 1000000) return false;
      (a == "--rounds"      ? o.rounds
       : a == "--compounds" ? o.compounds
       : a == "--warmup"    ? o.warmup
                            : o.every) = static_cast<int>(v);
    } else if (a == "--bound-mib") {
      if (!number(o.bound_mib)) return false;
    } else if (o.dir.empty() && !a.empty() && a[0] != '-') {
      o.dir = a;
    } else {
      return false;
    }
  }
  return !o.dir.empty() && o.every > 0 && o.warmup < o.rounds;
}

struct Kind {
  int index_ref, index_cand, load_ref, load_cand, compare;
  const char* ext;
};

constexpr Kind kSparse{ID_SPARSE_INDEX_REFERENCE, ID_SPARSE_INDEX_CANDIDATE,
                       ID_SPARSE_LOAD_REFERENCE,  ID_SPARSE_LOAD_CANDIDATE,
                       ID_SPARSE_COMPARE,         ".spa"};
constexpr Kind kCompressed{ID_COMPRESSED_INDEX_REFERENCE, ID_COMPRESSED_INDEX_CANDIDATE,
                           ID_COMPRESSED_LOAD_REFERENCE,  ID_COMPRESSED_LOAD_CANDIDATE,
                           ID_COMPRESSED_COMPARE,         ".ifp"};

int Soak(const Options& o) {
  fs::create_directories(o.dir);
  const fs::path unity_a = o.dir / "a.txt";
  const fs::path unity_b = o.dir / "b.txt";
  WriteUnity(unity_a, o.compounds, 1);
  WriteUnity(unity_b, o.compounds / 2 + 1, 2);

  CTavrinDlg dlg;
  QuietUi ui;
  TavrinController controller(dlg, ui, RealCoreServices());
  controller.OnInitDialog();
  if (controller.Engine() == nullptr) {
    std::fprintf(stderr, "no engine: %s\n", ui.last_box.c_str());
    return 1;
  }
  auto run = [&](int command) {
    controller.OnCommand(command);
    controller.WaitForJobs();
    ui.RunPosted();
  };

  long warm_rss = 0;
  int failures = 0;
  std::printf("round\tjobs\trss_kib\n");
  for (int round = 1; round <= o.rounds; ++round) {
    const Kind& k = round % 2 ? kSparse : kCompressed;
    const fs::path ref = o.dir / (std::string("ref") + k.ext);
    const fs::path cand = o.dir / (std::string("cand") + k.ext);
    // Index both roles again each round (the outputs are replaced), load, compare.
    ui.answers = {unity_a.string(), ref.string()};
    run(k.index_ref);
    ui.answers = {(round % 3 ? unity_b : unity_a).string(), cand.string()};
    run(k.index_cand);
    ui.answers = {ref.string()};
    run(k.load_ref);
    ui.answers = {cand.string()};
    run(k.load_cand);
    const int boxes_before = ui.boxes;
    run(k.compare);
    if (ui.boxes != boxes_before || dlg.m_nHistTotal != dlg.m_CandLib.nCount) {
      ++failures;
      std::fprintf(stderr, "round %d: compare ended with \"%s\", %d of %d counted\n", round,
                   ui.last_box.c_str(), dlg.m_nHistTotal, dlg.m_CandLib.nCount);
    }
    if (round == o.warmup) warm_rss = RssKib();
    if (round % o.every == 0 || round == o.rounds) {
      std::printf("%d\t%d\t%ld\n", round, round * 5, RssKib());
      std::fflush(stdout);
    }
  }
  const long end_rss = RssKib();
  const long grown_kib = end_rss - warm_rss;
  std::printf(
      "resident set after warm-up %ld KiB, at the end %ld KiB, grown %ld KiB (bound %ld MiB)\n",
      warm_rss, end_rss, grown_kib, o.bound_mib);
  if (failures > 0) {
    std::printf("FAIL: %d rounds ended wrongly\n", failures);
    return 1;
  }
  if (grown_kib > o.bound_mib * 1024) {
    std::printf("FAIL: the resident set grew beyond the bound\n");
    return 1;
  }
  std::printf("OK\n");
  return 0;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  tavrin::Options options;
  if (!tavrin::ParseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: tavrin_soak [--rounds N] [--compounds N] [--warmup N] [--bound-mib M] "
                 "[--every N] DIR\n");
    return 2;
  }
  return tavrin::Soak(options);
}
