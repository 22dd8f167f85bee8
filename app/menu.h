// The window's menu: three popups, their captions with mnemonics, command IDs and
// separators, in order. The Qt window builds its menu bar from this table.
#pragma once

#include <vector>

namespace tavrin {

struct MenuItemEntry {
  int id = 0;  // 0: a separator
  const char* caption = "";
};

struct MenuPopupEntry {
  const char* caption = "";
  std::vector<MenuItemEntry> items;
};

const std::vector<MenuPopupEntry>& MenuLayout();

}  // namespace tavrin
