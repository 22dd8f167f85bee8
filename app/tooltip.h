// The tooltip band over the histogram view: the Tc range and the share of the bin under the
// mouse.
#pragma once

#include <string>

#include "app/tavrin_dlg.h"
#include "platform/ui_services.h"

namespace tavrin {

// The true range of bin (x - 20) / 4 (BinRangeText: "[0.49495, 0.50505)", "Tc = 1") and ": %.1f%%",
// its share of m_nHistTotal in per cent,
// when the mouse at client (x, y) is over the bar area of a shown histogram: 20 <= x <= 419,
// 0.2 H - 30 < y < H - 30. Empty otherwise (status view, no histogram, outside the bars).
std::string TooltipText(const CTavrinDlg& dlg, int height, int x, int y);

// The band the text sits in: (0, 0, W, 17).
inline Rect TooltipBand(int width) {
  return {0, 0, width, 17};
}

}  // namespace tavrin
