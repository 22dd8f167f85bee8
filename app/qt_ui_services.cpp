#include "app/qt_ui_services.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdio>

namespace tavrin {

namespace {

constexpr const char* kBoxCaption = "Tavrin";

bool HasWildcard(const QString& name) {
  return name.contains('*') || name.contains('?');
}

// Takes a typed wildcard name as a filter, as the initial name "*.spa" invites the user to.
class FilteringFileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

  void accept() override {
    const QStringList chosen = selectedFiles();
    const QString name = chosen.isEmpty() ? QString() : QFileInfo(chosen.front()).fileName();
    if (!HasWildcard(name)) {
      QFileDialog::accept();
      return;
    }
    ApplyPattern(name);
  }

  // Shows only the files that match `pattern`: a filter of the list when one has exactly
  // this pattern, else a filter of its own added to the list.
  void ApplyPattern(const QString& pattern) {
    const QString wanted = pattern == "*.*" ? QStringLiteral("*") : pattern;
    QStringList filters = nameFilters();
    for (const QString& filter : filters) {
      if (filter.endsWith("(" + wanted + ")")) {
        selectNameFilter(filter);
        return;
      }
    }
    const QString added = pattern + " (" + wanted + ")";
    filters << added;
    setNameFilters(filters);
    selectNameFilter(added);
  }
};

}  // namespace

QStringList QtFileFilters(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    if (description.isEmpty()) break;
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& pattern : patterns) {
      pattern = pattern.trimmed();
      if (pattern == "*.*") pattern = "*";
    }
    filters << description + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileDialogRequest& request,
                                            const std::string& folder) {
  auto dialog = std::make_unique<FilteringFileDialog>(parent);
  // Qt's own dialog on every desktop: it shows the descriptions as given and takes a typed
  // wildcard as a filter.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setOption(QFileDialog::HideNameFilterDetails, true);
  dialog->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog->setNameFilters(QtFileFilters(request.filter));
  dialog->setDefaultSuffix(QString::fromStdString(request.default_ext));
  // The output is replaced without a question, as the command always did.
  dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  if (!folder.empty()) dialog->setDirectory(QString::fromStdString(folder));
  const QString initial = QString::fromStdString(request.initial_name);
  if (HasWildcard(initial)) dialog->ApplyPattern(initial);
  if (!initial.isEmpty()) dialog->selectFile(initial);
  return dialog;
}

QtUiServices::QtUiServices(QWidget* window, QWidget* panel) : m_window(window), m_panel(panel) {}

QtUiServices::~QtUiServices() = default;

void QtUiServices::MessageBox(const std::string& text, const std::string& detail) {
  if (m_unattended) {
    std::fprintf(stderr, "%s%s%s\n", detail.empty() ? "" : detail.c_str(),
                 detail.empty() ? "" : ": ", text.c_str());
    return;
  }
  QMessageBox box(QMessageBox::Warning, kBoxCaption, QString::fromStdString(text), QMessageBox::Ok,
                  m_window);
  if (!detail.empty()) box.setInformativeText(QString::fromStdString(detail));
  box.exec();
}

bool QtUiServices::AskYesNo(const std::string& text) {
  if (m_unattended) {
    if (m_replies.empty()) return false;
    const bool yes = m_replies.front();
    m_replies.pop_front();
    return yes;
  }
  return QMessageBox::question(m_window, kBoxCaption, QString::fromStdString(text),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::string> QtUiServices::FileDialog(const FileDialogRequest& request,
                                                    const std::string& folder) {
  if (m_unattended) {
    if (m_file_answers.empty()) return std::nullopt;
    auto answer = m_file_answers.front();
    m_file_answers.pop_front();
    return answer;
  }
  const std::unique_ptr<QFileDialog> dialog = MakeFileDialog(m_window, request, folder);
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return dialog->selectedFiles().front().toStdString();
}

void QtUiServices::SetTimer(int id, int period_ms) {
  if (!m_window) return;
  // QTimer lives on the window thread; workers reach it through the event queue.
  QMetaObject::invokeMethod(
      m_window,
      [this, id, period_ms] {
        QTimer*& timer = m_timers[id];
        if (timer == nullptr) {
          timer = new QTimer(m_window);
          QObject::connect(timer, &QTimer::timeout, m_window, [this, id] {
            if (m_on_tick) m_on_tick(id);
          });
        }
        timer->start(period_ms);
      },
      Qt::QueuedConnection);
}

void QtUiServices::KillTimer(int id) {
  if (!m_window) return;
  QMetaObject::invokeMethod(
      m_window,
      [this, id] {
        auto it = m_timers.find(id);
        if (it != m_timers.end()) it->second->stop();
      },
      Qt::QueuedConnection);
}

void QtUiServices::Invalidate(std::optional<Rect> rect, bool /*erase*/) {
  if (!m_panel) return;
  // Qt erases every repainted area; the panel redraws all of it.
  const QRect area =
      rect ? QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top)
           : m_panel->rect();
  m_pending += area;
  m_panel->update(area);
}

void QtUiServices::UpdateWindow() {
  if (!m_panel || m_pending.isEmpty()) return;
  const QRegion region = m_pending;
  m_pending = QRegion();
  m_panel->repaint(region);
}

void QtUiServices::CheckMenuItem(int command_id, bool checked) {
  auto it = m_actions.find(command_id);
  if (it != m_actions.end()) it->second->setChecked(checked);
}

void QtUiServices::PostToWindow(std::function<void()> task) {
  if (!m_window) return;
  QMetaObject::invokeMethod(m_window, std::move(task), Qt::QueuedConnection);
}

std::uint32_t QtUiServices::TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void QtUiServices::ShowAbout() {
  if (m_show_about) m_show_about();
}

void QtUiServices::SetBusy(bool busy) {
  if (!m_window) return;
  // The pointer with a busy mark: the window still answers while the work runs.
  if (busy) {
    m_window->setCursor(Qt::BusyCursor);
  } else {
    m_window->unsetCursor();
  }
}

void QtUiServices::CloseWindow() {
  if (!m_window) return;
  QMetaObject::invokeMethod(
      m_window,
      [window = m_window] {
        if (window) window->close();
      },
      Qt::QueuedConnection);
}

}  // namespace tavrin
