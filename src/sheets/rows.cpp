// A row load sends two statements: one reads the sheet's preferences, extra
// columns and cell texts; the other the rows, every visible column of every
// table of the sheet as text plus a NOT NULL flag, over the base table and
// its LEFT JOINs, with the filters and orderings of the columns' preferences
// (in table order, then column order) and "LIMIT $1 OFFSET $2".

#include "sheets/rows.h"

#include <algorithm>

#include "common/log.h"
#include "db/db.h"
#include "sheets/extra_cols.h"
#include "sheets/joins.h"
#include "sheets/prefs.h"
#include "sql/builder.h"

namespace dbsheet {

namespace {

// What a row load reads of the metadata tables besides the joins.
struct Stored {
  PrefsMap prefs;
  size_t prefRows = 0;
  std::vector<SheetColumn> extraCols;  // id and name, by position
  std::vector<StoredCell> cells;       // by column position, then row
};

// Preferences, extra columns and cell texts come back from one statement
// (one round trip, one snapshot), tagged by `part`, and are put in the order
// the load uses them here: sorting a few thousand wide rows took the
// database milliseconds. They are logged and applied at the points of the
// load that need them.
Stored readStored(int64_t sheetId) {
  // The sheet id comes through a sub-select, which hides its value from the
  // planner: PostgreSQL then keeps one plan per connection instead of
  // planning the statement for each id at every load (0.055 against
  // 0.145 ms a load).
  auto r = db::exec(
      "SELECT 0 AS part, 0 AS i, 0 AS j, NULL::integer AS id, tablename AS text1, columnname, "
      "hide, editable, index, sorton, ascending, filter FROM gridmeta.column_prefs "
      "WHERE sheet_id = (SELECT $1::integer) "
      "UNION ALL SELECT 1, i, 0, id, colname, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
      "FROM gridmeta.sheetcols WHERE sheet_id = (SELECT $1::integer) "
      "UNION ALL SELECT 2, i, j, NULL, formula, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
      "FROM gridmeta.sheetcells JOIN gridmeta.sheetcols ON sheetcol_id = gridmeta.sheetcols.id "
      "WHERE sheet_id = (SELECT $1::integer)",
      {sheetId});
  Stored stored;
  std::vector<std::pair<int64_t, SheetColumn>> cols;  // by position once sorted
  for (size_t row = 0; row < r.size(); ++row) {
    switch (r.getInt(row, 0)) {
      case 0: {
        Pref p = prefFromRow(r, row, 4);
        stored.prefs[p.tableName + "." + p.columnName] = std::move(p);
        ++stored.prefRows;
        break;
      }
      case 1:
        cols.emplace_back(r.getInt(row, 1),
                          SheetColumn{r.getInt(row, 3), std::string(r.text(row, 4)), {}});
        break;
      default:
        stored.cells.push_back(
            StoredCell{r.getInt(row, 1), r.getInt(row, 2), std::string(r.text(row, 4))});
    }
  }
  // Positions are unique per sheet, and so are (position, row) pairs.
  std::sort(cols.begin(), cols.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  stored.extraCols.reserve(cols.size());
  for (auto& [_, col] : cols) stored.extraCols.push_back(std::move(col));
  auto byPosition = [](const StoredCell& a, const StoredCell& b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  };
  if (!std::is_sorted(stored.cells.begin(), stored.cells.end(), byPosition)) {
    std::sort(stored.cells.begin(), stored.cells.end(), byPosition);
  }
  return stored;
}

std::expected<void, std::string> loadRows(Sheet& sheet, int64_t limit, int64_t offset,
                                          const std::vector<std::vector<Column>>& cols,
                                          Stored& stored) {
  sheet.cells.assign(sheet.tableNames.size(), {});
  sheet.rowCount = 0;
  if (limit < 0) return std::unexpected("LIMIT must not be negative: " + std::to_string(limit));
  if (offset < 0) return std::unexpected("OFFSET must not be negative: " + std::to_string(offset));

  std::vector<sql::SafeSQL> columns, filters, orders;
  const Pref none;
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    sheet.cells[i].resize(cols[i].size());
    for (const auto& c : cols[i]) {
      std::string identifier = sheet.tableNames[i] + "." + c.name;
      auto cast = sql::MakeCast(identifier, "text", "");
      if (!cast) return std::unexpected(cast.error());
      columns.push_back(std::move(*cast));
      auto notNull = sql::MakeNotNull(identifier);
      if (!notNull) return std::unexpected(notNull.error());
      columns.push_back(std::move(*notNull));
      auto it = sheet.prefsMap.find(identifier);
      const Pref& pref = it == sheet.prefsMap.end() ? none : it->second;
      if (pref.sortOn) {
        auto order = sql::MakeOrderExpr(identifier, pref.ascending);
        if (!order) return std::unexpected(order.error());
        orders.push_back(std::move(*order));
      }
      if (!pref.filter.empty()) {
        auto filter = sql::MakeFilterClause(identifier, pref.filter);
        if (!filter) return std::unexpected(filter.error());
        filters.push_back(std::move(*filter));
      }
    }
  }

  auto stmt = sql::MakeSelectStmt(sheet.tableNames, joins(sheet), columns, filters, orders, true);
  if (!stmt) return std::unexpected(stmt.error());

  auto result = db::tryExec(*stmt, {limit, offset});
  if (!result) return std::unexpected("Error running " + *stmt + ": " + result.error());

  // Room for the rows actually returned, never for the limit asked for: a
  // huge limit must not allocate in proportion to itself.
  const size_t rows = result->size();
  for (auto& table : sheet.cells) {
    for (auto& list : table) list.reserve(rows);
  }
  for (size_t r = 0; r < rows; ++r) {
    size_t k = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      for (size_t l = 0; l < cols[i].size(); ++l, ++k) {
        Cell cell;
        cell.notNull = result->getBool(r, 2 * k + 1);
        if (cell.notNull) cell.value = std::string(result->text(r, 2 * k));
        sheet.cells[i][l].push_back(std::move(cell));
      }
    }
    ++sheet.rowCount;
  }
  logf("Retrieved {} rows from {}", sheet.rowCount, sheet.TableFullName());

  loadExtraCols(sheet, std::move(stored.extraCols), stored.cells, &cols);
  return {};
}

}  // namespace

std::expected<void, std::string> LoadRows(Sheet& sheet, int64_t limit, int64_t offset,
                                          std::vector<std::vector<Column>>* orderedCols) {
  LoadJoins(sheet);
  Stored stored = readStored(sheet.id);
  usePrefs(sheet, std::move(stored.prefs), stored.prefRows);
  // Computed once per load: the cells, the formulas and the caller's
  // rendering all use these.
  std::vector<std::vector<Column>> own;
  auto& cols = orderedCols ? *orderedCols : own;
  cols = OrderedCols(sheet);
  return loadRows(sheet, limit, offset, cols, stored);
}

}  // namespace dbsheet
