// Column preferences (hide, sort, filter) stored per sheet in
// gridmeta.column_prefs and read afresh before every row load.
#pragma once

#include "sheets/sheet.h"

namespace dbsheet {

// Replaces sheet.prefsMap with the stored preferences. Throws on database errors.
void LoadPrefs(Sheet& sheet);
// Puts `pref` into sheet.prefsMap and upserts its row. Throws on database errors.
void SavePref(Sheet& sheet, const Pref& pref);

}  // namespace dbsheet
