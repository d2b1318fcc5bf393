// A row load sends one statement (the sheet, its preferences, extra columns
// and cell texts were read with the sheet, readSheet): the rows, every visible column of every
// table of the sheet as text (a long value cut to its preview by the
// database, sql/preview.h) plus a NOT NULL flag, over the base table and
// its LEFT JOINs, with the filters of the columns' preferences, the sheet's
// order (sheetOrder: the sorts, then the tables' keys) and "LIMIT $1 OFFSET $2".

#include "sheets/rows.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/log.h"
#include "db/catalog.h"
#include "db/db.h"
#include "sheets/extra_cols.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/load_failure.h"
#include "sheets/order.h"
#include "sheets/preview.h"
#include "sql/builder.h"
#include "sql/preview.h"

namespace dbsheet {

namespace {

// The statement builder reads a dot in a name as the end of a schema or
// table name and refuses a double quote, so a name holding either cannot be
// read. Said in plain words, naming it, rather than as the database's
// complaint about a reference to another database.
bool unreadable(std::string_view name) { return name.find_first_of(".\"") != name.npos; }

std::optional<std::string> unreadableName(const Sheet& sheet,
                                          const std::vector<std::vector<Column>>& cols) {
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    auto table = TableMap::find(instanceTable(sheet, i));
    if (!table) continue;
    const TableNames& names = table->names();
    if (unreadable(names.schemaName) || unreadable(names.tableName)) {
      return "The grid cannot read " + names.fullName() +
             ": a dot or a double quote in a schema's or table's name is not supported.";
    }
    auto why = [&](const std::string& column, std::string_view what) {
      return "The grid cannot read " + names.fullName() + ": its " + std::string(what) + " \"" +
             column + "\" has a dot or a double quote in its name, which is not supported.";
    };
    for (const auto& [_, c] : table->cols()) {
      if (c.isPrimaryKey && unreadable(c.name)) return why(c.name, "key column");
    }
    if (i >= cols.size()) continue;
    for (const auto& c : cols[i]) {
      if (unreadable(c.name)) {
        return why(c.name, "column") +
               " Hide that column (Shift+click its header) to see the others.";
      }
    }
  }
  return std::nullopt;
}

// The database's refusal of the row SELECT, or nothing.
struct Refusal {
  std::string message;
  bool catalogChanged = false;  // a table or column the statement named is gone
};

std::expected<void, Refusal> selectRows(Sheet& sheet, int64_t limit, int64_t offset,
                                        const std::vector<std::vector<Column>>& cols) {
  sheet.cells.assign(sheet.tableNames.size(), {});
  sheet.rowCount = 0;
  sheet.firstRow = offset;
  sheet.morePages = false;
  sheet.byStorage = false;
  sheet.viewWithoutKey = false;
  sheet.filtered = false;
  sheet.order.clear();
  sheet.filters.clear();
  sheet.rowsStatement.clear();
  if (limit < 0)
    return std::unexpected(Refusal{"LIMIT must not be negative: " + std::to_string(limit)});
  if (offset < 0)
    return std::unexpected(Refusal{"OFFSET must not be negative: " + std::to_string(offset)});

  sheet.filterErrors.clear();
  sheet.loadErrorDetail.clear();
  if (auto why = unreadableName(sheet, cols)) return std::unexpected(Refusal{std::move(*why)});
  std::vector<sql::SafeSQL> columns, filters;
  std::vector<FilterProbe> filtered;  // the clauses of `filters`, with their columns
  std::string refusedFilters;         // names of the columns whose filters the builder refused
  const Pref none;
  // A bare word in a filter compares with a column only when it names one.
  std::vector<std::string> sheetColumns;
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    for (const auto& c : cols[i]) sheetColumns.push_back(sheet.tableNames[i] + "." + c.name);
  }
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    sheet.cells[i].resize(cols[i].size());
    for (const auto& c : cols[i]) {
      std::string identifier = sheet.tableNames[i] + "." + c.name;
      auto cast = sql::makePreviewColumn(identifier, c.dataType, c.isPrimaryKey);
      if (!cast) return std::unexpected(Refusal{cast.error()});
      columns.push_back(std::move(*cast));
      auto notNull = sql::makeNotNull(identifier);
      if (!notNull) return std::unexpected(Refusal{notNull.error()});
      columns.push_back(std::move(*notNull));
      auto it = sheet.prefsMap.find(identifier);
      const Pref& pref = it == sheet.prefsMap.end() ? none : it->second;
      if (!pref.filter.empty()) {
        auto filter =
            sql::makeFilterClause(sql::filterColumn(identifier, c), pref.filter, sheetColumns);
        // Every refused filter gets its message; the load fails after.
        if (!filter) {
          sheet.filterErrors[identifier] = filter.error();
          refusedFilters += (refusedFilters.empty() ? "" : ", ") + c.name;
          continue;
        }
        filters.push_back(*filter);
        filtered.push_back({identifier, c.name, c.typeWords(), pref.filter, std::move(*filter)});
      }
    }
  }

  if (!refusedFilters.empty()) {
    return std::unexpected(Refusal{"The filter on " + refusedFilters + " was refused."});
  }

  auto order = sheetOrder(sheet, cols);
  if (!order) return std::unexpected(Refusal{order.error()});
  auto stmt =
      sql::makeSelectStmt(fromTables(sheet), joins(sheet), columns, filters, order->clauses, true);
  if (!stmt) return std::unexpected(Refusal{stmt.error()});

  // One row more than the page tells whether a next page exists, at no
  // extra cost (a COUNT would read the whole table).
  const int64_t fetch = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  auto result = db::attempt(*stmt, {fetch, offset});
  if (!result) {
    const db::Error& e = result.error();
    // The statement runs to thousands of characters and hides the cause;
    // it goes to the log, the page gets the cause in the words of the
    // column whose filter it is.
    logDebug("Error running {}: {}", *stmt, e.what());
    std::string message = explainLoadFailure(sheet, e, filtered, columns, limit, offset);
    return std::unexpected(Refusal{std::move(message), e.undefinedColumn() || e.undefinedTable()});
  }

  // Room for the rows actually returned, never for the limit asked for: a
  // huge limit must not allocate in proportion to itself.
  sheet.morePages = result->size() > static_cast<uint64_t>(limit);
  const size_t rows = std::min<uint64_t>(result->size(), static_cast<uint64_t>(limit));
  for (auto& table : sheet.cells) {
    for (auto& list : table) list.reserve(rows);
  }
  for (size_t r = 0; r < rows; ++r) {
    size_t k = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      for (size_t l = 0; l < cols[i].size(); ++l, ++k) {
        const bool notNull = result->getBool(r, 2 * k + 1);
        sheet.cells[i][l].push_back(previewCell(
            notNull ? result->text(r, 2 * k) : std::string_view(), notNull, cols[i][l]));
      }
    }
    ++sheet.rowCount;
  }
  logDebug("Retrieved {} rows from {}", sheet.rowCount, sheet.tableFullName());
  sheet.order = std::move(order->clauses);
  sheet.byStorage = order->byStorage;
  sheet.viewWithoutKey = order->viewWithoutKey;
  sheet.filtered = !filters.empty();
  sheet.filters = std::move(filters);
  sheet.rowsStatement = std::move(*stmt);

  loadExtraCols(sheet, &cols);
  return {};
}

}  // namespace

std::optional<int64_t> rowNumberOf(const Sheet& sheet, const std::string& tableoid,
                                   const std::string& ctid) {
  if (sheet.tableNames.empty()) return std::nullopt;
  const std::string& base = sheet.tableNames.front();
  auto place = sql::makeRowNumber(sheet.order, "n");
  auto table = sql::makeCast(base + ".tableoid", "text", "t");
  auto position = sql::makeCast(base + ".ctid", "text", "c");
  if (!place || !table || !position) return std::nullopt;
  auto stmt = sql::makeSelectStmt(fromTables(sheet), joins(sheet), {*place, *table, *position},
                                  sheet.filters, {}, false);
  if (!stmt) return std::nullopt;
  // A base row joined to many rows of a table shows once per row: the
  // first of them.
  auto r = db::exec("SELECT min(s.n) FROM (" + *stmt + ") s WHERE s.t = $1 AND s.c = $2",
                    {tableoid, ctid});
  if (r.size() == 0 || r.isNull(0, 0)) return std::nullopt;
  return r.getInt(0, 0);
}

std::expected<void, std::string> loadRows(Sheet& sheet, int64_t limit, int64_t offset,
                                          std::vector<std::vector<Column>>* laidOutCols) {
  // Computed once per load: the cells, the formulas and the caller's
  // rendering all use these.
  std::vector<std::vector<Column>> own;
  auto& cols = laidOutCols ? *laidOutCols : own;
  for (int attempt = 0;; ++attempt) {
    // A join whose key or table was dropped since the sheet was saved is
    // the sheet's state, not a failed request: the grid says so, and the
    // dialog can still change the joins. Database failures stay stops.
    try {
      loadJoins(sheet);
      cols = orderedCols(sheet);
    } catch (const db::Error&) {
      throw;
    } catch (const std::runtime_error& e) {
      cols.clear();
      sheet.cells.clear();
      sheet.rowCount = 0;
      return std::unexpected("This sheet cannot be shown as saved: " + std::string(e.what()));
    }
    auto loaded = selectRows(sheet, limit, offset, cols);
    if (loaded) return {};
    // A column or table went away between reading the catalog and the
    // SELECT: read the sheet's tables again and try once more.
    if (!loaded.error().catalogChanged || attempt > 0) {
      return std::unexpected(std::move(loaded.error().message));
    }
    logf("The catalog changed under a row load; reading the tables of sheet {} again", sheet.id);
    for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
      if (auto t = TableMap::find(instanceTable(sheet, i))) t->forget();
    }
    loadTables();
  }
}

}  // namespace dbsheet
