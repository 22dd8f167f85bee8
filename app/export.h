// "&Export...": the histogram as a tab-separated text file (CR LF lines: the two library
// counts, a column header, one line per bin with its count and share in per cent).
#pragma once

#include <string>

#include "app/tavrin_dlg.h"
#include "platform/messages.h"
#include "platform/ui_services.h"

namespace tavrin {

// The save dialog of the export: "txt", "*.txt", text files or all files.
FileDialogRequest ExportDialogRequest();

// Writes m_Hist to `path` with the counts of the libraries loaded now. The file is written
// through a temporary file and a rename: on failure `sink` hears the file and the reason,
// and an existing file stays as it was. False when it failed.
bool ExportHistogram(const CTavrinDlg& dlg, const std::string& path, MessageSink& sink);

}  // namespace tavrin
