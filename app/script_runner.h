// Drives the real window from a small text script, for unattended runs such as the
// screenshots: one step per line, run in order on the window's thread.
//
//   answer PATH      the next file dialog returns PATH ("answer" alone: cancel)
//   reply yes|no     the next Yes/No question gets this answer
//   command ID       runs menu command ID as if chosen from the menu (greyed: skipped)
//   wait             until no job or load runs and every completion has been handled
//   shot PATH        saves the window (menu bar and panel) as an image
//   quit             closes the window
//
// Blank lines and lines starting with '#' are skipped.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace tavrin {

class TavrinWindow;

class ScriptRunner {
 public:
  ScriptRunner(TavrinWindow& window, QStringList steps);
  // Reads the script; false with `error` set when it cannot be read.
  static bool Load(const QString& path, QStringList& steps, QString& error);
  // Starts running once the event loop runs.
  void Start();

 private:
  void Next();
  void WaitForIdle(int waited_ms);

  TavrinWindow& m_window;
  QStringList m_steps;
  int m_next = 0;
};

}  // namespace tavrin
