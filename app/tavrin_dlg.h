// The window's state record: both libraries, the histogram, the device found at start, the
// job state, the status line and the progress counters. Owned by the window for its whole
// run; workers receive no pointer to it beyond the atomics they write (progress, ticks,
// result), which outlive every worker because the window joins them before it goes away.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chem/molecule_reader.h"
#include "engine/comparison.h"
#include "jobs/index_job.h"
#include "library/fingerprint_library.h"
#include "platform/texts.h"
#include "plot/canvas.h"

namespace tavrin {

enum JobState : std::int32_t { JOB_IDLE = 0, JOB_INDEXING = 1, JOB_COMPARING = 2 };
enum ViewKind : std::int32_t { VIEW_STATUS = 0, VIEW_HISTOGRAM = 1 };

// Menu command IDs.
inline constexpr int ID_SPARSE_INDEX_REFERENCE = 32771;
inline constexpr int ID_SPARSE_INDEX_CANDIDATE = 32772;
inline constexpr int ID_SPARSE_LOAD_REFERENCE = 32774;
inline constexpr int ID_SPARSE_LOAD_CANDIDATE = 32775;
inline constexpr int ID_SPARSE_COMPARE = 32776;
inline constexpr int ID_COMPRESSED_INDEX_REFERENCE = 32777;
inline constexpr int ID_COMPRESSED_INDEX_CANDIDATE = 32778;
inline constexpr int ID_COMPRESSED_LOAD_REFERENCE = 32779;
inline constexpr int ID_COMPRESSED_LOAD_CANDIDATE = 32780;
inline constexpr int ID_COMPRESSED_COMPARE = 32781;
inline constexpr int ID_SHOW_STATUS = 32782;
inline constexpr int ID_SHOW_HISTOGRAM = 32783;
inline constexpr int ID_EXPORT = 32784;
inline constexpr int ID_ABOUT = 32785;

// Window timers: compare jobs tick on 100, indexing jobs on 101, both every 50 ms.
inline constexpr int kCompareTimerId = 100;
inline constexpr int kIndexTimerId = 101;
inline constexpr int kTimerPeriodMs = 50;

// The dialog's 301 x 169 dialog units at the default dialog font.
inline constexpr int kClientWidth = 451;
inline constexpr int kClientHeight = 275;

// The four solid brushes and the text colours of the panel.
inline constexpr Rgb kProgressColor{216, 216, 30};
inline constexpr Rgb kDeviceColor{192, 80, 77};
inline constexpr Rgb kLibraryColor{230, 185, 184};
inline constexpr Rgb kJobColor{198, 230, 254};
inline constexpr Rgb kDeviceTextColor{255, 255, 0};
inline constexpr Rgb kLibraryHeadingColor{100, 17, 192};
inline constexpr Rgb kLibraryDetailColor{10, 17, 92};
inline constexpr Rgb kJobHeadingColor{96, 18, 33};
inline constexpr Rgb kJobTextColor{0, 69, 10};

// What the panel needs to know about the compare job under way: its own libraries' counts,
// which a Load during the job does not change.
struct CompareJobInfo {
  std::int32_t ref_count = 0;
  std::int32_t ref_padded_count = 0;
  std::int32_t cand_count = 0;
  std::int32_t cand_padded_count = 0;
};

struct CTavrinDlg {
  int m_hIcon = 128;  // icon resource; the Qt shell maps it to the application icon
  FingerprintLibrary m_RefLib;
  FingerprintLibrary m_CandLib;
  TCHist m_Hist{};
  std::int32_t m_nHistMax = 0;
  std::int32_t m_nHistTotal = 0;
  char m_szDeviceName[256] = {};
  std::int32_t m_nDeviceCount = 0;
  std::int32_t m_nMultiProcessors = 0;
  std::size_t m_nGlobalMem = 0;
  std::int32_t m_nClockRate = 0;
  std::int32_t m_nView = VIEW_STATUS;
  std::atomic<std::int32_t> m_nJobState{JOB_IDLE};
  std::string m_strStatus;
  Rgb m_brProgress = kProgressColor;
  Rgb m_brDevice = kDeviceColor;
  Rgb m_brLibrary = kLibraryColor;
  Rgb m_brJob = kJobColor;
  // Check marks of the "&Option" popup; "Show &Status" is checked from the start.
  bool m_bStatusChecked = true;
  bool m_bHistogramChecked = false;
  std::atomic<std::int32_t> m_nJobResult{0};
  std::int32_t m_bSelfComparison = 0;
  // Compare job: the 1-based batch of 128 candidates under way.
  std::atomic<std::int32_t> m_nProgress{0};
  std::atomic<std::uint32_t> m_dwStartTick{0};
  std::atomic<std::uint32_t> m_dwEndTick{0};
  std::string m_strInputPath;
  std::string m_strOutputPath;
  bool m_bIndexAsReference = false;

  // Beyond the classic record: each job kind has its own progress and running flag so that
  // an indexing job and a compare job can overlap without clobbering each other.
  // Indexing job: 0..100 per cent of the text read, then 101 while ordering and writing.
  std::atomic<std::int32_t> m_nIndexProgress{0};
  // Indexing job at 101: 0..100 per cent of the ordering and writing done.
  std::atomic<std::int32_t> m_nIndexWriteProgress{0};
  // What the indexing job reads (from the input's name); window thread only.
  IndexInputKind m_IndexInputKind = IndexInputKind::kUnity;
  // Molecule input: the molecules fingerprinted and in the file, for the job line's count,
  // rate and time left.
  MoleculeProgress m_IndexMolecules;
  bool m_bIndexing = false;   // window thread only
  bool m_bComparing = false;  // window thread only
  bool m_bLoading = false;    // a library is being read on a worker; window thread only
  // The user chose to close during a job: the jobs are told to stop and the window closes
  // once they have. Window thread only.
  bool m_bStopping = false;
  CompareJobInfo m_CompareJob;
  // Engine that compares instead when there is no CUDA device ("" when CUDA compares).
  std::string m_strHostEngine;
  // Tooltip band text over the histogram; cleared by every full repaint.
  std::string m_strTooltip;
};

}  // namespace tavrin
