// Column preferences (hide, sort, filter) stored per sheet in
// gridmeta.column_prefs and read afresh before every row load.
#pragma once

#include "db/db.h"
#include "sheets/sheet.h"

namespace dbsheet {

// Replaces sheet.prefsMap with the stored preferences. Throws on database errors.
void LoadPrefs(Sheet& sheet);
// The preference stored in row `row` of `r`, whose columns from `col` on are
// tablename, columnname, hide, editable, index, sorton, ascending, filter.
Pref prefFromRow(const db::Result& r, size_t row, size_t col);
// Replaces sheet.prefsMap with `prefs`, made by the caller of the `rows`
// rows it read.
void usePrefs(Sheet& sheet, PrefsMap prefs, size_t rows);
// Puts `pref` into sheet.prefsMap and upserts its row. Throws on database errors.
void SavePref(Sheet& sheet, const Pref& pref);

}  // namespace dbsheet
