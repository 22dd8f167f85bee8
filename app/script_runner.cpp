#include "app/script_runner.h"

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "app/tavrin_window.h"

namespace tavrin {

namespace {

constexpr int kPollMs = 50;
constexpr int kWaitLimitMs = 30 * 60 * 1000;

}  // namespace

ScriptRunner::ScriptRunner(TavrinWindow& window, QStringList steps)
    : m_window(window), m_steps(std::move(steps)) {}

bool ScriptRunner::Load(const QString& path, QStringList& steps, QString& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = file.errorString();
    return false;
  }
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (!line.isEmpty() && !line.startsWith('#')) steps << line;
  }
  return true;
}

void ScriptRunner::Start() {
  m_window.Ui().SetUnattended(true);
  QTimer::singleShot(0, &m_window, [this] { Next(); });
}

void ScriptRunner::Next() {
  if (m_next >= m_steps.size()) return;
  const QString step = m_steps[m_next++];
  const qsizetype space = step.indexOf(' ');
  const QString verb = space < 0 ? step : step.left(space);
  const QString arg = space < 0 ? QString() : step.mid(space + 1).trimmed();
  std::fprintf(stderr, "script: %s\n", qPrintable(step));

  if (verb == "answer") {
    m_window.Ui().QueueFileAnswer(arg.isEmpty() ? std::nullopt
                                                : std::optional<std::string>(arg.toStdString()));
  } else if (verb == "reply") {
    m_window.Ui().QueueReply(arg == "yes");
  } else if (verb == "command") {
    m_window.Controller().OnCommand(arg.toInt());
  } else if (verb == "wait") {
    QTimer::singleShot(kPollMs, &m_window, [this] { WaitForIdle(kPollMs); });
    return;
  } else if (verb == "shot") {
    m_window.grab().save(arg);
  } else if (verb == "quit") {
    m_window.close();
    return;
  } else {
    std::fprintf(stderr, "script: unknown step '%s'\n", qPrintable(step));
  }
  QTimer::singleShot(0, &m_window, [this] { Next(); });
}

void ScriptRunner::WaitForIdle(int waited_ms) {
  const bool idle = !m_window.Controller().JobsRunning() &&
                    m_window.Record().m_nJobState.load() == JOB_IDLE &&
                    !m_window.Record().m_bLoading;
  if (idle || waited_ms >= kWaitLimitMs) {
    // One more turn of the loop lets the completion's repaint land.
    QTimer::singleShot(kPollMs, &m_window, [this] { Next(); });
    return;
  }
  QTimer::singleShot(kPollMs, &m_window, [this, waited_ms] { WaitForIdle(waited_ms + kPollMs); });
}

}  // namespace tavrin
