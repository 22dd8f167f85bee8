// The window's menu: three popups, their captions with mnemonics, command IDs and
// separators, in order. The Qt window builds its menu bar from this table.
#pragma once

#include <vector>

namespace tavrin {

struct MenuItemSpec {
  int id = 0;  // 0: a separator
  const char* caption = "";
};

struct MenuPopupSpec {
  const char* caption = "";
  std::vector<MenuItemSpec> items;
};

const std::vector<MenuPopupSpec>& MenuLayout();

}  // namespace tavrin
