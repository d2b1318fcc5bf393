/*
 * Turns each preference change into one SQL statement on gridmeta.column_prefs and touches no
 * Sheet in memory, so one already read keeps its old prefs.
 */
#include "sheets/prefs.h"

#include <string>

#include "common/log.h"
#include "db/db.h"

namespace dbsheet {

void savePref(int64_t sheetId, const Pref& pref, PrefChange change) {
  std::string set;
  switch (change) {
    case PrefChange::kFilter:
      set = "filter = $9";
      break;
    case PrefChange::kHide:
      // Sort and filter are written as pref holds them, so hiding drops them only if the caller
      // cleared them there first.
      set = "hide = $4, sorton = $7, ascending = $8, filter = $9";
      break;
    case PrefChange::kSort:
      set = "hide = $4, sorton = $7, ascending = $8";
      break;
  }
  // The INSERT needs all nine values whatever the change; on conflict, editable and index keep
  // what is stored.
  db::exec(
      "INSERT INTO gridmeta.column_prefs (sheet_id, tablename, columnname, hide, editable, "
      "index, sorton, ascending, filter) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT (sheet_id, tablename, columnname) DO UPDATE SET " +
          set,
      {sheetId, pref.tableName, pref.columnName, pref.hide, pref.editable, pref.index, pref.sortOn,
       pref.ascending, pref.filter});
}

void showAllColumns(int64_t sheetId) {
  // The hide condition spares rows already shown a needless rewrite.
  db::exec("UPDATE gridmeta.column_prefs SET hide = false WHERE sheet_id = $1 AND hide", {sheetId});
}

void clearAllFilters(int64_t sheetId) {
  db::exec("UPDATE gridmeta.column_prefs SET filter = '' WHERE sheet_id = $1 AND filter <> ''",
           {sheetId});
}

}  // namespace dbsheet
