// The main window: a fixed client area painted by the controller's panel, the menu bar
// built from MenuLayout(), enabling rules applied as each popup opens, close asks while a
// job runs. All behaviour lives in TavrinController; this is the Qt shell around it.
#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "app/controller.h"
#include "app/core_services.h"
#include "app/qt_ui_services.h"
#include "app/tavrin_dlg.h"

class QAction;
class QMenu;
class QMenuBar;

namespace tavrin {

class PanelWidget : public QWidget {
 public:
  explicit PanelWidget(QWidget* parent);
  void SetController(TavrinController* controller) { m_controller = controller; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  TavrinController* m_controller = nullptr;
};

class TavrinWindow : public QWidget {
 public:
  explicit TavrinWindow(CoreServices core);
  ~TavrinWindow() override;

  TavrinController& Controller() { return *m_controller; }
  QtUiServices& Ui() { return *m_ui; }
  CTavrinDlg& Record() { return m_dlg; }
  PanelWidget* Panel() { return m_panel; }
  QMenuBar* MenuBar() { return m_menu_bar; }
  QAction* Action(int id) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildMenu();
  void ApplyEnablingRules(QMenu* popup);

  CTavrinDlg m_dlg;
  QMenuBar* m_menu_bar = nullptr;
  PanelWidget* m_panel = nullptr;
  std::map<int, QAction*> m_actions;
  std::unique_ptr<QtUiServices> m_ui;
  std::unique_ptr<TavrinController> m_controller;
};

}  // namespace tavrin
