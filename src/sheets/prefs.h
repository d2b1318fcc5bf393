// Column preferences (hide, sort, filter) stored per sheet in
// gridmeta.column_prefs. They are read with the sheet (readSheet); every
// write here changes only the fields it is about, in one statement, so two
// users changing a column's sort and its filter at once both keep theirs.
#pragma once

#include <cstdint>

#include "sheets/sheet.h"

namespace dbsheet {

// Which fields of a preference a change sets.
enum class PrefChange {
  kFilter,  // the filter
  kHide,    // hidden, which also drops its sort and filter
  kSort,    // shown again, sorted or not
};

// Upserts the fields of `pref` that `change` names (a new row takes the
// others from `pref` too). Throws on database errors.
void savePref(int64_t sheetId, const Pref& pref, PrefChange change);
// Shows every column of the sheet, as stored.
void showAllColumns(int64_t sheetId);
// Clears every filter of the sheet, as stored.
void clearAllFilters(int64_t sheetId);

}  // namespace dbsheet
