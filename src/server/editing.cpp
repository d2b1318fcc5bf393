// Handlers that change the data behind a sheet (a cell, a new row) and the
// way its columns are shown (hide, sort, filter).
//
// Values that belong to a column travel as fields named
// "<prefix><instance> <column>" (columnFieldName: blanks of the instance
// written %20): "pk-" for a key value of an existing row, "column-" for a
// value typed into the new-row form.

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/log.h"
#include "common/show.h"
#include "common/text.h"
#include "server/server.h"
#include "sheets/cell_write.h"
#include "sheets/edit.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/prefs.h"
#include "sheets/rows.h"
#include "sheets/sheets.h"
#include "sheets/values.h"
#include "views/pager.h"
#include "views/sheet.h"

namespace dbsheet::server {

namespace {

// The column-field map of the fields whose names start with `prefix`.
std::expected<ColumnValues, std::string> parseColFields(const Request& req,
                                                        std::string_view prefix) {
  ColumnValues out;
  for (const auto& [name, value] : req.form.fields()) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    auto parts = splitColumnField(rest);
    if (!parts) return std::unexpected("Unexpected field name: " + rest);
    out[parts->first][parts->second] = value;
  }
  return out;
}

ColumnValues getPKs(const Request& req) {
  auto pks = parseColFields(req, "pk-");
  if (!pks) throw RequestFailed(pks.error());
  return std::move(*pks);
}

// A Pref as the log shows it: its fields in declaration order, in braces.
std::string showPref(const Pref& p) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{" + p.tableName + " " + p.columnName + " " + b(p.hide) + " " + b(p.editable) + " " +
         std::to_string(p.index) + " " + b(p.sortOn) + " " + b(p.ascending) + " " + p.filter + "}";
}

std::optional<size_t> positionOf(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<size_t>(it - names.begin());
}

}  // namespace

void handleSetCell(Sheet& sheet, Response& res, const Request& req) {
  std::string tableName = req.form.get("table_name");
  std::string colName = req.form.get("col_name");
  std::string typed = req.form.get("value");
  auto found = tableOfInstance(sheet, tableName);
  if (!found) return writeError(res, found.error());
  const TablePtr& table = *found;
  table->loadConstraints(nullptr);
  Column col;
  auto cols = table->cols();
  if (auto it = cols.find(colName); it != cols.end()) col = it->second;
  auto rowField = getRow(req);
  if (!rowField) return writeError(res, rowField.error());
  const int64_t row = *rowField;

  if (col.dataType == "timestamp with time zone" && req.form.has("offset")) {
    typed = withShownOffset(typed, req.form.get("offset"));
  }

  // An alias's rows are its table's rows; its keys come named by the alias.
  const std::string realTable = table->fullName();
  CellWrite write{realTable, colName, typedValue(typed), {}, std::nullopt, std::nullopt};
  // A cell the page saw change while it was typed into: written over only
  // while it holds what the page was shown, which the page then says it
  // wrote over.
  if (req.form.has("expected")) write.expected = typedValue(req.form.get("expected"));
  auto pks = parseColFields(req, "pk-");
  if (!pks) return writeError(res, pks.error());
  if (auto it = pks->find(tableName); it != pks->end()) write.keys = it->second;

  // A joined table's cell on a row where the join found none: its key
  // cells are NULL, so the page sends no key, and there is no row to change.
  const bool joinedRowMissing = write.keys.empty() && table->hasPrimaryKey() &&
                                instancePosition(sheet, tableName).value_or(0) > 0;
  auto done = joinedRowMissing
                  ? std::expected<void, WriteRefusal>(std::unexpected(WriteRefusal{
                        0,
                        "no row of " + realTable +
                            " goes with this row (the join found none), so there is nothing to "
                            "change here; a click on a key cell opens the new-row form, which "
                            "adds rows",
                        ""}))
                  : writeCells({write});
  // What is read back is what the grid would show: a long value as its preview.
  Column shownCol = col;
  shownCol.name = colName;
  if (done) {
    // The stored text, which the page's undo compares against: "true" for a
    // boolean typed as "yes", "5" for "05".
    Cell cell{write.value.value_or(""), write.value.has_value()};
    if (auto now = readPreview(realTable, shownCol, write.keys)) cell = std::move(*now);
    std::string out;
    views::tableCell(out, tableName, col, row, cell, std::nullopt);
    return writeHTML(res, std::move(out));
  }
  logDebug("Failed to update {}.{}: {}", tableName, colName, done.error().database);
  // The cell goes back to what is stored, so that what the page shows is
  // what the database holds; the reason shows beside it, the database's own
  // text on hover.
  Cell stored{typed, !typed.empty()};
  if (joinedRowMissing) stored = Cell{};
  if (auto now = readPreview(realTable, shownCol, write.keys)) stored = std::move(*now);
  std::string out;
  views::tableCell(out, tableName, col, row, stored, std::nullopt);
  out += "<span class=\"cell-refusal has-text-danger\" role=\"alert\"";
  if (!done.error().database.empty()) {
    out += " title=\"";
    appendEscaped(out, done.error().database);
    out += '"';
  }
  out += '>';
  appendEscaped(out, done.error().plain);
  out += "</span>";
  writeHTML(res, std::move(out));
}

void handleNewRow(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  // Instance names and an alias's table are known once the joins are laid
  // out (a sheet stored before a table could appear twice holds plain
  // names). A join that is gone fails below as it always did.
  if (sheet.table && sheet.instances.size() != sheet.tableNames.size()) {
    try {
      loadJoins(sheet);
    } catch (const db::Error&) {
      throw;
    } catch (const std::runtime_error&) {
    }
  }
  auto cols = orderedCols(sheet);
  std::string tableName = req.form.get("table_name");
  auto pos = positionOf(sheet.tableNames, tableName);
  int64_t numCols = countCols(cols);
  bool takesRows = false;
  for (const auto& group : cols) {
    for (const auto& col : group) takesRows = takesRows || col.takesNewRows();
  }
  if (!takesRows) return writeError(res, "Rows cannot be added here: this sheet is read-only");

  std::vector<Cell> fixed;
  if (pos) fixed.assign(cols[*pos].size(), Cell{});
  int64_t rowIndex = 0;

  auto pks = getPKs(req);
  if (auto keys = pks.find(tableName); keys != pks.end()) {
    if (!pos) return writeError(res, "Unrecognized table");
    // The load refreshes joins and preferences: lay the form out as the
    // cells were loaded.
    if (auto loaded = loadRows(sheet, limit, getOffset(req).value_or(0), &cols); !loaded) {
      return writeError(res, loaded.error());
    }
    pos = positionOf(sheet.tableNames, tableName);
    if (!pos) return writeError(res, "Unrecognized table");
    numCols = countCols(cols);
    const auto& group = cols[*pos];
    if (group.empty()) throw RequestFailed("no loaded cells of " + tableName);
    const auto* cells = *pos < sheet.cells.size() ? &sheet.cells[*pos] : nullptr;

    std::optional<int64_t> match;
    for (int64_t r = 0; cells && r < sheet.rowCount && !match; ++r) {
      bool same = true;
      std::vector<Cell> row(group.size());
      for (size_t l = 0; l < group.size(); ++l) {
        if (l < cells->size() && static_cast<size_t>(r) < (*cells)[l].size()) {
          row[l] = (*cells)[l][r];
        }
        auto key = keys->second.find(group[l].name);
        if (key != keys->second.end() && key->second != row[l].value) same = false;
      }
      if (same) {
        match = r;
        fixed = std::move(row);
      }
    }
    if (match) {
      rowIndex = *match;
    } else {
      // The row is gone from the page (deleted, filtered out, moved past
      // the limit). Row 0 would hand "Add" the keys of some other row, so
      // point at no row: the new rows are then linked to nothing.
      logDebug("No loaded row of {} matches {}", tableName, show(keys->second));
      fixed.assign(group.size(), Cell{});
      rowIndex = -1;
    }
  }

  // A column that refers to another table of the sheet takes the key of
  // that table's row in the new row (sheets/edit.h): the form needs no value
  // for it.
  std::set<std::string> filledByJoins;
  if (sheet.instances.size() == sheet.tableNames.size()) {
    for (const ForeignKey& key : joins(sheet)) {
      for (const auto& c : key.sourceColNames) filledByJoins.insert(key.sourceTableName + " " + c);
    }
  }
  std::string out;
  views::newRow(out, sheet.tableNames, tableName, cols, numCols, fixed, rowIndex, filledByJoins);
  writeHTML(res, std::move(out));
}

namespace {

// A refused new row, for the form's message: the plain words, the
// database's own on hover, and the field to mend (index.js marks it).
void writeRowRefusal(Response& res, const RowRefusal& refusal) {
  std::string body = "<span class=\"has-text-danger\"";
  if (!refusal.database.empty()) {
    body += " title=\"";
    appendEscaped(body, refusal.database);
    body += '"';
  }
  if (!refusal.field.empty()) {
    body += " data-field=\"";
    appendEscaped(body, refusal.field);
    body += '"';
  }
  body += '>';
  appendEscaped(body, refusal.plain);
  body += "</span>";
  res.status = 400;
  res.set_content(std::move(body), "text/html");
}

// Where the sheet shows what a new row added (the sheet row it is, from 0),
// and what to tell the user.
struct AddedAt {
  std::optional<int64_t> row;
  std::string said;
};

AddedAt placeOf(Sheet& sheet, const AddedRow& added) {
  const std::string& base = sheet.tableNames.front();
  if (!added.base) {
    std::string tables;
    for (const auto& t : added.tables) tables += (tables.empty() ? "" : ", ") + t;
    return {std::nullopt, "A row was added to " + tables + ". This sheet lists the rows of " +
                              base + ", so it shows the new one once a row of " + base +
                              " refers to it."};
  }
  // The order and filters of a load find its place.
  if (auto loaded = loadRows(sheet, 0, 0); !loaded) return {std::nullopt, "The new row was added."};
  auto n = rowNumberOf(sheet, added.base->tableoid, added.base->ctid);
  if (!n) {
    return {std::nullopt,
            "The new row was added, but the sheet's filters leave it out, so it does not show "
            "here."};
  }
  return {n, "The new row was added: it is row " + views::groupedNumber(*n + 1) + " of the sheet."};
}

}  // namespace

void handleAddRow(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  auto pks = getPKs(req);
  auto typed = parseColFields(req, "column-");
  if (!typed) return writeError(res, typed.error());
  auto added = insertMultipleRows(sheet, std::move(*typed), std::move(pks));
  if (!added) return writeRowRefusal(res, added.error());
  // The grid comes back at the page that holds the new row, the row
  // marked for the page to bring into view, and says where it went.
  const AddedAt at = placeOf(sheet, *added);
  std::optional<int64_t> offset;
  if (at.row) offset = *at.row / limit * limit;
  reRenderSheet(sheet, limit, res, req, std::nullopt, offset);
  if (res.status != 200) return;
  res.body += "<caption class=\"sheet-said\" hidden";
  if (at.row) {
    res.body += " data-row=\"";
    res.body += std::to_string(*at.row - *offset);
    res.body += '"';
  }
  res.body += '>';
  appendEscaped(res.body, at.said);
  res.body += "</caption>";
}

void handleSetColPref(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  std::string tableName = req.form.get("table_name");
  std::string colName = req.form.get("col_name");
  if (colName.empty()) return writeError(res, "Missing required key: col_name");
  // A preference belongs to a saved sheet and its texts are VARCHAR(255):
  // refuse up front what the database would refuse by failing the request.
  if (!sheet.table) return writeError(res, "No table name provided");
  for (const std::string* text : {&tableName, &colName}) {
    if (!fitsMetadataText(*text))
      return writeError(res, "Names can be at most 255 characters long");
  }
  if (!fitsMetadataText(req.form.get("filter"))) {
    return writeError(res, "Filters can be at most 255 characters long");
  }
  Pref pref;
  if (auto it = sheet.prefsMap.find(tableName + "." + colName); it != sheet.prefsMap.end()) {
    pref = it->second;
  }
  pref.tableName = tableName;
  pref.columnName = colName;
  PrefChange change;
  if (req.form.has("filter")) {
    change = PrefChange::kFilter;
    pref.filter = req.form.get("filter");
  } else if (req.form.get("hide") == "true") {
    change = PrefChange::kHide;
    pref.hide = true;
    pref.sortOn = false;
    pref.ascending = false;
    pref.filter.clear();
  } else {
    change = PrefChange::kSort;
    pref.hide = false;
    pref.sortOn = req.form.get("sorton") == "true";
    pref.ascending = req.form.get("ascending") == "true";
  }
  logDebug("saving pref: {}", showPref(pref));
  savePref(sheet.id, pref, change);
  reRenderFresh(sheet.id, limit, res, req);
}

void handleUnhideCols(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (sheet.id != 0) showAllColumns(sheet.id);
  reRenderFresh(sheet.id, limit, res, req);
}

void handleClearFilters(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (sheet.id != 0) clearAllFilters(sheet.id);
  reRenderFresh(sheet.id, limit, res, req);
}

}  // namespace dbsheet::server
