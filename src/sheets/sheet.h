// The sheet record: a saved view of the database (a base table, joined
// tables, column preferences, extra formula columns) as one request read it
// from gridmeta, plus the page of rows that request loaded. Nothing of it
// outlives the request: the database is the only copy that lasts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "db/catalog.h"
#include "sql/builder.h"

namespace dbsheet {

// Rows a page shows when the request names no limit.
inline constexpr int64_t kDefaultLimit = 100;

struct ParsedCellTexts;  // extra_cols.cpp

// A stored extra-column cell text: column position i, row j.
struct StoredCell {
  int64_t i = 0;
  int64_t j = 0;
  std::string formula;
};

// What a table position of a sheet shows; see sheets/instances.h.
struct TableInstance {
  std::string table;  // full name "schema.table"
  std::string via;    // referencing columns of the joining key, comma-separated; empty for the base
  size_t from = 0;    // position of the instance the joining key was found on
};

struct Sheet {
  std::string name;
  int64_t id = 0;  // row id in gridmeta.sheets; 0 while never saved
  // gridmeta.sheets.version: raised by every change of what addresses a
  // cell (base table, joins, extra columns), so a write made from an older
  // page can be told apart.
  int64_t version = 0;
  TablePtr table;  // the base table; null while none is chosen
  std::vector<int64_t> joinOids;
  // The table position each join starts from, pairwise with joinOids. A
  // sheet saved before joins named their start holds fewer (none): such a
  // join's key is looked up on the earlier positions in order.
  std::vector<int64_t> joinFrom;
  // Instance names (sheets/instances.h), base table first, then one per
  // join: a table's full name, or an alias where the table came before.
  std::vector<std::string> tableNames;
  std::vector<TableInstance> instances;  // one per tableNames entry, once loadJoins ran
  PrefsMap prefsMap;
  std::vector<SheetColumn> extraCols;
  std::vector<StoredCell> storedCells;  // texts as read, ordered by i, then j
  int64_t rowCount = 0;                 // rows read by the row load
  int64_t firstRow = 0;                 // sheet row (from 0) of the page's first row: its offset
  bool morePages = false;               // the load saw a row after the page
  bool byStorage = false;               // some table's rows are ordered by storage (sheetOrder)
  bool viewWithoutKey = false;          // some view's rows have no order (sheetOrder)
  bool filtered = false;                // the load applied a filter
  std::vector<sql::SafeSQL> order;      // sheetOrder of the load
  std::vector<sql::SafeSQL> filters;    // the filter clauses of the load
  // The load's row SELECT ($1 limit, $2 offset) and the columns of its
  // result, for reading rows of other pages the same way; empty when
  // nothing was loaded.
  std::string rowsStatement;
  CellGrid cells;  // [table position][column position][page row]
  // Why the last row load failed, when it did: the message under each
  // guilty column's filter (by full column name), and the database's own
  // words, which the grid offers on demand.
  std::map<std::string, std::string> filterErrors;
  std::string loadErrorDetail;

  // "schema.table" of the base table, or empty when there is none.
  std::string tableFullName() const { return table ? table->fullName() : std::string(); }
  // The name, or "Untitled Sheet" when it is empty.
  std::string visibleName() const { return name.empty() ? "Untitled Sheet" : name; }
};

// The refusal of a write made from a page older than the sheet's structure.
inline constexpr const char* kChangedMeanwhile =
    "This sheet was changed elsewhere since your page was loaded, so your change was not "
    "saved. The sheet is shown as it is now.";

// The answer to a request about a sheet that is gone.
inline constexpr const char* kSheetDeleted = "This sheet was deleted.";

// What the toolbar's "Open" list shows of a saved sheet.
struct SheetSummary {
  int64_t id = 0;
  std::string visibleName;
  std::string tableName;  // "schema.table" of the base table as stored
};

}  // namespace dbsheet
