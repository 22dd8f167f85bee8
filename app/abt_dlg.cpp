#include "app/abt_dlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace tavrin {

QIcon TavrinIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor(198, 230, 254));
  QPainter painter(&pixmap);
  painter.setPen(Qt::black);
  painter.setBrush(QColor(216, 216, 30));
  const int heights[] = {6, 12, 22, 26, 16, 8};
  for (int i = 0; i < 6; ++i) painter.drawRect(3 + 4 * i + i, 29 - heights[i], 4, heights[i]);
  painter.end();
  return QIcon(pixmap);
}

CAbtDlg::CAbtDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  auto* layout = new QGridLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(TavrinIcon().pixmap(32, 32));
  layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(new QLabel("Tavrin Version 0.8\nGPU accelerated Tavrin", this), 0, 1);
  layout->addWidget(new QLabel("Best-match Tanimoto histograms of two compound libraries,\n"
                               "on a CUDA device or on every CPU core.",
                               this),
                    1, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons, 2, 0, 1, 2);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace tavrin
