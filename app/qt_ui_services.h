// UiServices over Qt Widgets: QMessageBox, QFileDialog, QTimer, widget repaints, queued
// calls into the window's thread. Compiled only into the window program.
#pragma once

#include <QPointer>
#include <QRegion>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui_services.h"

class QAction;
class QFileDialog;
class QTimer;

namespace tavrin {

// "Desc (*.x)|*.x|All Files (*.*)|*.*||" -> {"Desc (*.x) (*.x)", "All Files (*.*) (*)"}: each
// description exactly as given, then the patterns Qt filters by, "*.*" becoming "*" so that
// files without a dot show on Linux. The dialog hides the patterns, so the description is
// what the user reads.
QStringList QtFileFilters(const std::string& filter);

// The file dialog of a request, not yet shown: mode, filters, default extension, the folder
// it opens in and the initial file name. A name with wildcards that the user accepts filters
// the list instead of being chosen.
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileDialogRequest& request,
                                            const std::string& folder);

class QtUiServices : public UiServices {
 public:
  // `window` owns the modal boxes and dialogs and runs the posted tasks; `panel` is the
  // widget whose client area the panel paints.
  QtUiServices(QWidget* window, QWidget* panel);
  ~QtUiServices() override;

  void SetMenuActions(std::map<int, QAction*> actions) { m_actions = std::move(actions); }
  void SetTimerHandler(std::function<void(int)> on_tick) { m_on_tick = std::move(on_tick); }
  void SetAboutHandler(std::function<void()> show_about) { m_show_about = std::move(show_about); }

  // Unattended runs (screenshots): queued answers replace the file dialogs and questions,
  // and message boxes go to stderr instead of waiting for a click.
  void SetUnattended(bool unattended) { m_unattended = unattended; }
  void QueueFileAnswer(std::optional<std::string> path) {
    m_file_answers.push_back(std::move(path));
  }
  void QueueReply(bool yes) { m_replies.push_back(yes); }

  void MessageBox(const std::string& text, const std::string& detail) override;
  bool AskYesNo(const std::string& text) override;
  std::optional<std::string> FileDialog(const FileDialogRequest& request,
                                        const std::string& folder) override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  void Invalidate(std::optional<Rect> rect, bool erase) override;
  void UpdateWindow() override;
  void CheckMenuItem(int command_id, bool checked) override;
  void PostToWindow(std::function<void()> task) override;
  std::uint32_t TickCount() override;
  void ShowAbout() override;
  void SetBusy(bool busy) override;
  void CloseWindow() override;

 private:
  QPointer<QWidget> m_window;
  QPointer<QWidget> m_panel;
  QRegion m_pending;
  std::map<int, QAction*> m_actions;
  std::map<int, QTimer*> m_timers;
  std::function<void(int)> m_on_tick;
  std::function<void()> m_show_about;
  bool m_unattended = false;
  std::deque<std::optional<std::string>> m_file_answers;
  std::deque<bool> m_replies;
};

}  // namespace tavrin
