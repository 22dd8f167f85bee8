// The About box: the icon, the program's name and version, credits, and OK.
#pragma once

#include <QDialog>

namespace tavrin {

class CAbtDlg : public QDialog {
 public:
  explicit CAbtDlg(QWidget* parent);
};

// The application icon: a small histogram, drawn rather than shipped as a file.
QIcon TavrinIcon();

}  // namespace tavrin
