#include "app/export.h"

#include "compare/report.h"

namespace tavrin {

FileDialogRequest ExportDialogRequest() {
  return {true, "txt", "*.txt", "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"};
}

bool ExportHistogram(const CTavrinDlg& dlg, UiServices& ui, MessageSink& sink) {
  const auto path = ui.FileDialog(ExportDialogRequest());
  if (!path) return false;
  return WriteHistogramExport(*path, dlg.m_Hist, dlg.m_RefLib.nCount, dlg.m_CandLib.nCount, sink);
}

}  // namespace tavrin
