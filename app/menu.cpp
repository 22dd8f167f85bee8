#include "app/menu.h"

#include "app/tavrin_dlg.h"

namespace tavrin {

const std::vector<MenuPopupEntry>& MenuLayout() {
  static const std::vector<MenuPopupEntry> kLayout = {
      {"&Sparse Array",
       {{ID_SPARSE_INDEX_REFERENCE, "Index as &Reference Library"},
        {ID_SPARSE_INDEX_CANDIDATE, "Index as &Candidate Library"},
        {},
        {ID_SPARSE_LOAD_REFERENCE, "&Load Reference Library"},
        {ID_SPARSE_LOAD_CANDIDATE, "L&oad Candidate Library"},
        {},
        {ID_SPARSE_COMPARE, "Compare &Database"}}},
      {"&Compressed Fingerprint",
       {{ID_COMPRESSED_INDEX_REFERENCE, "Index as &Reference Library"},
        {ID_COMPRESSED_INDEX_CANDIDATE, "Index as &Candidate Library"},
        {},
        {ID_COMPRESSED_LOAD_REFERENCE, "&Load Reference Library"},
        {ID_COMPRESSED_LOAD_CANDIDATE, "L&oad Candidate Library"},
        {},
        {ID_COMPRESSED_COMPARE, "Compare &Database"}}},
      {"&Option",
       {{ID_SHOW_STATUS, "Show &Status"},
        {ID_SHOW_HISTOGRAM, "Show &Histogram"},
        {},
        {ID_EXPORT, "&Export..."},
        {},
        {ID_ABOUT, "About"}}},
  };
  return kLayout;
}

}  // namespace tavrin
