#include "app/tavrin_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/abt_dlg.h"
#include "app/menu.h"
#include "plot/qt_canvas.h"

namespace tavrin {

PanelWidget::PanelWidget(QWidget* parent) : QWidget(parent) {
  setFixedSize(kClientWidth, kClientHeight);
  setMouseTracking(true);
  // A small font keeps the panel's 16-pixel text rows apart.
  QFont panel_font = font();
  panel_font.setPixelSize(12);
  setFont(panel_font);
  setAutoFillBackground(true);
}

void PanelWidget::paintEvent(QPaintEvent* /*event*/) {
  if (m_controller == nullptr) return;
  QPainter painter(this);
  QtCanvas canvas(painter);
  m_controller->OnPaint(canvas, width(), height());
}

void PanelWidget::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  if (m_controller == nullptr) return;
  const QPoint at = event->position().toPoint();
  m_controller->OnMouseMove(at.x(), at.y(), width(), height());
}

TavrinWindow::TavrinWindow(CoreServices core) {
  setWindowTitle(kWindowTitle);
  // A caption with the close box and no minimise or maximise box, like a fixed dialog.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowIcon(TavrinIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_menu_bar = new QMenuBar(this);
  layout->setMenuBar(m_menu_bar);
  m_panel = new PanelWidget(this);
  layout->addWidget(m_panel);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  m_ui = std::make_unique<QtUiServices>(this, m_panel);
  m_controller = std::make_unique<TavrinController>(m_dlg, *m_ui, std::move(core));
  BuildMenu();
  m_ui->SetMenuActions(m_actions);
  m_ui->SetTimerHandler([this](int id) { m_controller->OnTimer(id, m_panel->width()); });
  m_ui->SetAboutHandler([this] {
    CAbtDlg about(this);
    about.exec();
  });
  m_panel->SetController(m_controller.get());
  m_controller->OnInitDialog();
}

TavrinWindow::~TavrinWindow() {
  // Workers still running are cancelled and joined before the record goes away.
  m_panel->SetController(nullptr);
  m_controller.reset();
}

QAction* TavrinWindow::Action(int id) const {
  auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

void TavrinWindow::BuildMenu() {
  // The two views are one choice: one check mark, drawn as a radio mark.
  auto* views = new QActionGroup(this);
  views->setExclusive(true);
  for (const MenuPopupEntry& entry : MenuLayout()) {
    QMenu* popup = m_menu_bar->addMenu(entry.caption);
    for (const MenuItemEntry& item : entry.items) {
      if (item.id == 0) {
        popup->addSeparator();
        continue;
      }
      QAction* action = popup->addAction(item.caption);
      action->setData(item.id);
      if (item.id == ID_SHOW_STATUS || item.id == ID_SHOW_HISTOGRAM) {
        action->setCheckable(true);
        action->setChecked(m_controller->IsItemChecked(item.id));
        views->addAction(action);
      }
      const int id = item.id;
      connect(action, &QAction::triggered, this, [this, action, id] {
        // A checkable action flips itself; the command decides the marks.
        if (action->isCheckable()) action->setChecked(m_controller->IsItemChecked(id));
        m_controller->OnCommand(id);
      });
      m_actions[id] = action;
    }
    connect(popup, &QMenu::aboutToShow, this, [this, popup] { ApplyEnablingRules(popup); });
  }
}

void TavrinWindow::ApplyEnablingRules(QMenu* popup) {
  for (QAction* action : popup->actions()) {
    if (action->isSeparator()) continue;
    action->setEnabled(m_controller->IsItemEnabled(action->data().toInt()));
  }
}

void TavrinWindow::closeEvent(QCloseEvent* event) {
  if (m_controller->OnClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TavrinWindow::keyPressEvent(QKeyEvent* event) {
  // Enter and Esc close the window like the close box.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      close();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace tavrin
