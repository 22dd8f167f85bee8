#include "app/tooltip.h"

#include "app/panel.h"
#include "compare/report.h"

namespace tavrin {

std::string TooltipText(const CTavrinDlg& dlg, int height, int x, int y) {
  if (dlg.m_nView != VIEW_HISTOGRAM || dlg.m_nHistMax <= 0 || dlg.m_nHistTotal <= 0) return {};
  if (x < 20 || x > 419 || y >= height - 30 || !(y > 0.2 * height - 30)) return {};
  const int bin = (x - 20) / 4;
  return BinRangeText(bin, bin) + Format(": %.1f%%", dlg.m_Hist[bin] * 100.0 / dlg.m_nHistTotal);
}

}  // namespace tavrin
