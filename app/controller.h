// The window's controller: the menu commands, their enabling rules and check marks, the
// indexing and compare jobs on worker threads, the timers, the completion step, the tooltip
// and closing. Qt-free: it talks to the window through UiServices and to the core through
// CoreServices, so tests drive it with fakes.
//
// Threads: every method runs on the window thread. Workers write only atomics of the record
// (progress, ticks, result) and hand their outcome back with UiServices::PostToWindow.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core_services.h"
#include "app/tavrin_dlg.h"
#include "compare/compare_job.h"
#include "platform/texts.h"
#include "platform/ui_services.h"
#include "plot/canvas.h"

namespace tavrin {

// The second line of a message's box: the file, and why when the message says.
std::string BoxDetail(const UserMessage& message);

// The status line an indexing job leaves: Unity text's fixed line whatever the outcome (the
// indexer has told the user of failures), for molecules and FPS what was written, or that
// nothing was.
std::string IndexFinishedStatus(IndexInputKind kind, const IndexOutcome& outcome);

class TavrinController {
 public:
  TavrinController(CTavrinDlg& dlg, UiServices& ui, CoreServices core);
  // Cancels a running comparison and waits for every worker.
  ~TavrinController();
  TavrinController(const TavrinController&) = delete;
  TavrinController& operator=(const TavrinController&) = delete;

  // Queries the CUDA device once and picks the engine that compares in this run.
  void OnInitDialog();

  // Runs the menu command `id`; an item that its rule greys does nothing.
  void OnCommand(int id);
  // The enabling rule of `id`, as applied when its popup opens; true for items without one.
  bool IsItemEnabled(int id) const;
  bool IsItemChecked(int id) const;

  void OnTimer(int id, int width);
  void OnMouseMove(int x, int y, int width, int height);
  void OnPaint(Canvas& canvas, int width, int height);
  // True when the window may close now. With a job running it asks first. Yes tells every
  // job to stop and answers false: the window shows "Stopping..." and goes on handling
  // events until the jobs have ended, then closes itself through UiServices::CloseWindow.
  bool OnClose();

  // A worker is still running (its completion may still be queued when this is false).
  bool JobsRunning() const;
  // Joins every worker (window thread). Their completions stay queued on the window.
  void WaitForJobs();

  const ComparisonEngine* Engine() const { return m_engine.get(); }

  // The named commands.
  void IndexCommand(bool compressed, bool reference);
  void LoadCommand(std::uint32_t magic, LibraryRole role, int command_id);
  void CompareDatabase(std::uint32_t magic);
  void OnShowStatus();
  void OnShowHistogram();
  void OnExport();

  bool OnUpdateIndex() const;
  bool OnUpdateLoad() const;
  bool OnUpdateCompare() const;
  bool OnUpdateExport() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // File dialogs that remember their own last folder.
  enum class FileFamily { kUnityText, kLibrary, kExport };
  struct PendingBox {
    std::string text;
    std::string detail;
  };

  void StartWorker(std::function<void()> body);
  void ReapFinishedWorkers();
  void RepaintAll();
  // Only the part of the window that shows the work under way.
  void RepaintJobArea();
  // Check mark on the view's item, off the other; the view; a full repaint.
  void ShowView(std::int32_t view);
  void OnIndexFinished(bool stopped, const std::string& status);
  void OnCompareFinished(const CompareOutcome& outcome, const CompareJobInfo& job);
  void OnLoadFinished(LibraryRole role, const FingerprintLibrary& loaded, LoadOutcome outcome,
                      const std::vector<UserMessage>& messages);
  void SettleJobState();
  bool AnyJob() const;
  // Modal windows of the controller's own; the boxes wait while one is up.
  std::optional<std::string> AskForFile(const FileDialogRequest& request, FileFamily family);
  bool Ask(const std::string& question);
  void EndModal();
  // A message box for the user; boxes that come while another modal window is up wait
  // their turn and are shown one after another, never one over the other.
  void ShowBox(const std::string& text, const std::string& detail);
  void ShowQueuedBoxes();
  // Once stopping has ended every job and no box is left, the window closes.
  void CloseIfStopped();

  CTavrinDlg& m_dlg;
  UiServices& m_ui;
  CoreServices m_core;
  std::unique_ptr<ComparisonEngine> m_engine;
  std::vector<Worker> m_workers;
  std::atomic<bool> m_cancel{false};
  std::deque<PendingBox> m_boxes;
  int m_modal_depth = 0;
  bool m_close_requested = false;
  std::map<FileFamily, std::string> m_folders;
};

}  // namespace tavrin
