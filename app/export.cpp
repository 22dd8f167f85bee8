#include "app/export.h"

#include "compare/report.h"

namespace tavrin {

FileDialogRequest ExportDialogRequest() {
  return {true, "txt", "*.txt", "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"};
}

bool ExportHistogram(const CTavrinDlg& dlg, const std::string& path, MessageSink& sink) {
  return WriteHistogramExport(path, dlg.m_Hist, dlg.m_RefLib.nCount, dlg.m_CandLib.nCount, sink);
}

}  // namespace tavrin
