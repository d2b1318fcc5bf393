#include "sheets/prefs.h"

#include "common/log.h"
#include "db/db.h"

namespace dbsheet {

void LoadPrefs(Sheet& sheet) {
  auto r = db::exec(
      "\n\t\tSELECT tablename\n\t\t    , columnname\n\t\t\t, hide\n\t\t\t, editable\n\t\t\t, "
      "index\n\t\t\t, sorton\n\t\t\t, ascending\n\t\t\t, filter\n\t\tFROM "
      "gridmeta.column_prefs\n\t\tWHERE sheet_id = $1",
      {sheet.id});
  PrefsMap prefs;
  for (size_t i = 0; i < r.size(); ++i) {
    Pref p = prefFromRow(r, i, 0);
    prefs[p.tableName + "." + p.columnName] = std::move(p);
  }
  usePrefs(sheet, std::move(prefs), r.size());
}

Pref prefFromRow(const db::Result& r, size_t row, size_t col) {
  Pref p;
  p.tableName = std::string(r.text(row, col));
  p.columnName = std::string(r.text(row, col + 1));
  p.hide = r.getBool(row, col + 2);
  p.editable = r.getBool(row, col + 3);
  p.index = r.getInt(row, col + 4);
  p.sortOn = r.getBool(row, col + 5);
  p.ascending = r.getBool(row, col + 6);
  p.filter = std::string(r.text(row, col + 7));
  return p;
}

void usePrefs(Sheet& sheet, PrefsMap prefs, size_t rows) {
  logf("Retrieved {} column prefs", rows);
  sheet.prefsMap = std::move(prefs);
}

void SavePref(Sheet& sheet, const Pref& pref) {
  sheet.prefsMap[pref.tableName + "." + pref.columnName] = pref;
  db::ExecOrStop(
      "\n\t\tINSERT INTO gridmeta.column_prefs (\n\t\t\tsheet_id\n\t\t\t, tablename\n\t\t\t, "
      "columnname\n\t\t\t, hide\n\t\t\t, editable\n\t\t\t, index\n\t\t\t, sorton\n\t\t\t, "
      "ascending\n\t\t\t, filter\n\t\t) VALUES (\n\t\t\t$1, $2, $3, $4, $5, $6, $7, $8, "
      "$9\n\t\t)\n\t\tON CONFLICT (\"sheet_id\", \"tablename\", \"columnname\") DO\n\t\tUPDATE "
      "SET hide = $4\n\t\t\t, editable = $5\n\t\t\t, index = $6\n\t\t\t, sorton = $7\n\t\t\t, "
      "ascending = $8\n\t\t\t, filter = $9",
      {sheet.id, pref.tableName, pref.columnName, pref.hide, pref.editable, pref.index,
       pref.sortOn, pref.ascending, pref.filter});
}

}  // namespace dbsheet
