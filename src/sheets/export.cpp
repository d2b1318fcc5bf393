// An export runs the grid's SELECT without LIMIT and OFFSET through a
// cursor (db/stream.h). Before that, one grid row load of the rows that
// hold extra-column cells does what the grid would do: it checks the
// filters (a refusal then reads as in the grid), settles the joins and the
// column layout, and evaluates the formulas; only their values are kept.
// The formulas are evaluated as the grid of those rows shows them, not over
// the whole export: a formula that reads other rows sees those the grid
// would have loaded.

#include "sheets/export.h"

#include <algorithm>

#include "common/log.h"
#include "db/db.h"
#include "db/stream.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/order.h"
#include "sheets/rows.h"
#include "sql/builder.h"
#include "sql/preview.h"

namespace dbsheet {

namespace {

// The grid's SELECT over every row: each visible column as text (NULL stays
// NULL, so no flag column is needed), the same filters, the same order.
std::expected<std::string, std::string> exportSelect(const Sheet& sheet,
                                                     const std::vector<std::vector<Column>>& cols) {
  std::vector<sql::SafeSQL> columns, filters;
  std::vector<std::string> sheetColumns;
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    for (const auto& c : cols[i]) sheetColumns.push_back(sheet.tableNames[i] + "." + c.name);
  }
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    for (const auto& c : cols[i]) {
      std::string identifier = sheet.tableNames[i] + "." + c.name;
      auto cast = sql::makeTextColumn(identifier, c.dataType);
      if (!cast) return std::unexpected(cast.error());
      columns.push_back(std::move(*cast));
      auto it = sheet.prefsMap.find(identifier);
      if (it == sheet.prefsMap.end() || it->second.filter.empty()) continue;
      auto filter =
          sql::makeFilterClause(sql::filterColumn(identifier, c), it->second.filter, sheetColumns);
      if (!filter) return std::unexpected(filter.error());
      filters.push_back(std::move(*filter));
    }
  }
  auto order = sheetOrder(sheet, cols);
  if (!order) return std::unexpected(order.error());
  return sql::makeSelectStmt(fromTables(sheet), joins(sheet), columns, filters, order->clauses,
                             false);
}

// "table" of "schema.table".
std::string tableOnly(const std::string& fullName) {
  if (auto t = TableMap::find(fullName)) return t->names().tableName;
  auto dot = fullName.find('.');
  return dot == std::string::npos ? fullName : fullName.substr(dot + 1);
}

// Columns whose every text the type itself writes as a number or like one
// (a sign, digits, a currency sign, "infinity"): a leading "-" there is a
// sign, never the start of a formula.
bool numberLike(const Column& c) {
  if (sql::kindOfType(c.dataType) == sql::ValueKind::kNumber) return true;
  for (std::string_view type :
       {"money", "interval", "date", "timestamp without time zone", "timestamp with time zone"}) {
    if (c.dataType == type) return true;
  }
  return false;
}

// Rows the extra columns' stored cells reach: the grid load that evaluates
// them needs that many.
int64_t rowsWithCells(const Sheet& sheet) {
  int64_t rows = 0;
  const auto columns = static_cast<int64_t>(sheet.extraCols.size());
  for (const auto& cell : sheet.storedCells) {
    if (cell.i >= 0 && cell.i < columns && cell.j >= 0) rows = std::max(rows, cell.j + 1);
  }
  return rows;
}

}  // namespace

SheetExport::~SheetExport() = default;

std::expected<std::unique_ptr<SheetExport>, std::string> SheetExport::start(Sheet& sheet) {
  std::vector<std::vector<Column>> cols;
  if (auto loaded = loadRows(sheet, rowsWithCells(sheet), 0, &cols); !loaded) {
    // The grid shows each filter's message under its column; a download
    // has no header to put it under.
    std::string message = loaded.error();
    for (const auto& [column, why] : sheet.filterErrors) message += " " + why + ".";
    return std::unexpected(std::move(message));
  }
  std::unique_ptr<SheetExport> e(new SheetExport);
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    const std::string table = tableOnly(sheet.tableNames[i]);
    for (const auto& c : cols[i]) {
      e->columns_.push_back({table + "." + c.name, numberLike(c)});
    }
  }
  e->dbColumns_ = e->columns_.size();
  for (auto& extra : sheet.extraCols) {
    e->columns_.push_back({extra.name, false});
    e->extra_.push_back(std::move(extra.cells));
  }
  sheet.cells.clear();  // the rows were needed for the formulas only

  auto select = exportSelect(sheet, cols);
  if (!select) return std::unexpected(select.error());
  auto cursor = db::Cursor::open(*select);
  if (!cursor) {
    logDebug("Error declaring a cursor for {}: {}", *select, cursor.error().what());
    std::string cause = cursor.error().what();
    return std::unexpected("The rows could not be read: " + cause.substr(0, cause.find('\n')));
  }
  e->cursor_ = std::move(*cursor);
  e->fields_.resize(e->columns_.size());
  return e;
}

size_t SheetExport::next(size_t batch,
                         const std::function<void(std::span<const ExportField>)>& row) {
  db::Result r = cursor_->fetch(batch);
  const size_t rows = r.size();
  for (size_t k = 0; k < rows; ++k, ++rowsRead_) {
    for (size_t c = 0; c < dbColumns_; ++c) {
      std::string_view text = r.text(k, c);
      // Only an empty text can be NULL; asking libpq costs more than the read.
      fields_[c] = {text, text.empty() && r.isNull(k, c)};
    }
    for (size_t x = 0; x < extra_.size(); ++x) {
      const auto& cells = extra_[x];
      if (rowsRead_ < cells.size() && cells[rowsRead_].notNull) {
        fields_[dbColumns_ + x] = {cells[rowsRead_].value, false};
      } else {
        fields_[dbColumns_ + x] = {{}, true};
      }
    }
    row(fields_);
  }
  return rows;
}

}  // namespace dbsheet
