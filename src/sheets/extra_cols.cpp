// Extra columns. Only the texts users type are stored; every row load reads
// them again and evaluates each cell column by column, top to bottom, so a
// formula sees the cells evaluated before it and every later one as empty.
//
// Everything here works on the sheet as the request read it; the database
// settles races: a cell written for a column deleted meanwhile fails its
// foreign key and is refused, never stored elsewhere.

#include "sheets/extra_cols.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "common/log.h"
#include "db/db.h"
#include "formula/eval.h"
#include "formula/formula.h"
#include "sheets/joins.h"
#include "sheets/sheets.h"

namespace dbsheet {

struct ParsedCellTexts {
  std::vector<std::string> texts;  // every stored cell text of a load, in order
  std::vector<std::shared_ptr<const std::vector<formula::Token>>> tokens;  // of each text
};

namespace {

// What the formula engine reads of `sheet`; valid while `sheet` lives.
// `orderedCols`, when given, is OrderedCols(sheet).
formula::SheetData sheetData(Sheet& sheet,
                             const std::vector<std::vector<Column>>* orderedCols = nullptr) {
  formula::SheetData d;
  d.tableNames = sheet.tableNames;
  d.orderedCols = orderedCols ? *orderedCols : OrderedCols(sheet);
  d.cells = &sheet.cells;
  d.rowCount = sheet.rowCount;
  d.extraCols = &sheet.extraCols;
  d.joins = joins(sheet);
  d.queryOneRow = [](const std::string& sql, int64_t count, int64_t offset) {
    auto r = db::exec(sql, {count, offset});
    if (r.size() == 0) throw db::Error("sql: no rows in result set");
    std::vector<std::optional<std::string>> values;
    for (size_t c = 0; c < r.columns(); ++c) values.push_back(r.value(0, c));
    return values;
  };
  return d;
}

// The tokens of every stored text, in order. The texts rarely change
// between loads: the last load's record is kept while they all match, and
// the matching front of it is taken over when some do not.
std::shared_ptr<const ParsedCellTexts> parsedTexts(
    const std::shared_ptr<const ParsedCellTexts>& last, const std::vector<StoredCell>& cells) {
  size_t same = 0;
  if (last) {
    const size_t n = std::min(last->texts.size(), cells.size());
    while (same < n && last->texts[same] == cells[same].formula) ++same;
    if (same == cells.size() && same == last->texts.size()) return last;
  }
  auto fresh = std::make_shared<ParsedCellTexts>();
  fresh->texts.reserve(cells.size());
  fresh->tokens.reserve(cells.size());
  for (size_t k = 0; k < cells.size(); ++k) {
    fresh->texts.push_back(cells[k].formula);
    fresh->tokens.push_back(k < same ? last->tokens[k]
                                     : formula::parseFormulaShared(cells[k].formula));
  }
  return fresh;
}

// The parsed texts of each sheet's last load. Only a cache of parsing: the
// texts themselves come from the database at every load and are compared
// with the kept ones before any tokens are reused.
class ParsedTextsCache {
 public:
  std::shared_ptr<const ParsedCellTexts> get(int64_t sheetId) {
    std::lock_guard lock(mu_);
    auto it = bySheet_.find(sheetId);
    return it == bySheet_.end() ? nullptr : it->second;
  }
  void put(int64_t sheetId, std::shared_ptr<const ParsedCellTexts> parsed) {
    std::lock_guard lock(mu_);
    if (bySheet_.size() >= kMaxSheets && !bySheet_.count(sheetId)) bySheet_.clear();
    bySheet_[sheetId] = std::move(parsed);
  }

 private:
  static constexpr size_t kMaxSheets = 256;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ParsedCellTexts>> bySheet_;
};

ParsedTextsCache parsedCache;

void loadCells(Sheet& sheet, const std::vector<std::vector<Column>>* orderedCols) {
  const std::vector<StoredCell>& cells = sheet.storedCells;
  for (auto& col : sheet.extraCols) {
    col.cells.assign(static_cast<size_t>(std::max<int64_t>(sheet.rowCount, 0)), SheetCell{});
  }
  auto last = parsedCache.get(sheet.id);
  auto parsedPtr = parsedTexts(last, cells);
  if (parsedPtr != last) parsedCache.put(sheet.id, parsedPtr);
  const ParsedCellTexts& parsed = *parsedPtr;
  std::optional<formula::SheetData> data;
  for (size_t k = 0; k < cells.size(); ++k) {
    const auto& [i, j, text] = cells[k];
    // A cell stored for a row the current page does not have (a filter left
    // fewer rows) is kept in the database but not shown.
    if (i < 0 || i >= static_cast<int64_t>(sheet.extraCols.size()) || j < 0 ||
        j >= static_cast<int64_t>(sheet.extraCols[i].cells.size())) {
      continue;
    }
    if (!data) data = sheetData(sheet, orderedCols);
    auto cell = formula::evalTokensToCell(*data, text, *parsed.tokens[k]);
    if (!cell.error.empty()) {
      logDebug("Error loading cell {},{} ({}): {} {}", i, j, text, cell.value, cell.error);
    }
    sheet.extraCols[i].cells[j] = std::move(cell);
  }
  logDebug("Loaded custom column cells");
}

std::string positionError(const char* what, int64_t value) {
  return std::string("No such ") + what + ": " + std::to_string(value);
}

// Ids are INTEGER columns: anything outside their range names nothing.
bool storableId(int64_t id) { return id > 0 && id <= std::numeric_limits<int32_t>::max(); }

// The position of column `colId` in the sheet as read, if it is there.
std::optional<size_t> positionOf(const Sheet& sheet, int64_t colId) {
  for (size_t i = 0; i < sheet.extraCols.size(); ++i) {
    if (sheet.extraCols[i].id == colId) return i;
  }
  return std::nullopt;
}

// Evaluates and stores one cell in `tx`. A cell whose formula fails is
// stored all the same and shows its error code, as in a spreadsheet; a
// column deleted meanwhile fails the insert's foreign key.
std::expected<SheetCell, std::string> setCellTokens(Sheet& sheet, formula::SheetData& data,
                                                    db::Tx& tx, size_t i, size_t j,
                                                    const std::string& text,
                                                    std::vector<formula::Token> tokens) {
  SheetCell cell = formula::evalTokensToCell(data, text, std::move(tokens));
  auto& col = sheet.extraCols[i];
  col.cells[j] = cell;
  auto stored = tx.attempt(
      "INSERT INTO gridmeta.sheetcells (sheetcol_id, j, formula) VALUES ($1, $2, $3) ON "
      "CONFLICT (sheetcol_id, j) DO UPDATE SET formula = $3",
      {col.id, static_cast<int64_t>(j), text});
  if (!stored) {
    if (stored.error().foreignKeyViolation()) return std::unexpected(kChangedMeanwhile);
    throw stored.error();
  }
  return cell;
}

// Takes the sheet's row lock (every change of the sheet's column positions
// does, so they run one at a time per sheet) and raises its version.
// False when the sheet is gone.
bool lockSheet(db::Tx& tx, int64_t sheetId) {
  if (!storableId(sheetId)) return false;
  return tx.exec("UPDATE gridmeta.sheets SET version = version + 1 WHERE id = $1 RETURNING id",
                 {sheetId})
             .size() > 0;
}

}  // namespace

void loadExtraCols(Sheet& sheet, const std::vector<std::vector<Column>>* orderedCols) {
  logDebug("Loaded {} custom columns", sheet.extraCols.size());
  loadCells(sheet, orderedCols);
}

std::string defaultColumnName(int64_t n) {
  static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name;
  while (n > 0) {
    name.insert(name.begin(), letters[(n - 1) % 26]);
    n = (n - 1) / 26;
  }
  return name;
}

bool AddColumn(int64_t sheetId, const std::string& name) {
  db::Tx tx;
  if (!lockSheet(tx, sheetId)) return false;
  // The count is read under the lock, so no other add or delete moves it.
  const int64_t i =
      tx.exec("SELECT count(*) FROM gridmeta.sheetcols WHERE sheet_id = $1", {sheetId})
          .getInt(0, 0);
  std::string colName = name.empty() ? defaultColumnName(i + 1) : name;
  logf("Adding column {} to sheet {}", colName, sheetId);
  logDebug("Saving extra column {}", i);
  tx.exec("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, $2, $3)",
          {sheetId, i, colName});
  tx.commit();
  return true;
}

std::expected<int64_t, std::string> ColumnAt(const Sheet& sheet, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(sheet.extraCols.size())) {
    return std::unexpected(positionError("column", i));
  }
  return sheet.extraCols[static_cast<size_t>(i)].id;
}

std::expected<void, std::string> RenameCol(int64_t sheetId, int64_t colId,
                                           const std::string& name) {
  if (!storableId(colId) || !storableId(sheetId)) return std::unexpected(kChangedMeanwhile);
  auto r = db::exec(
      "UPDATE gridmeta.sheetcols SET colname = $1 WHERE id = $2 AND sheet_id = $3 RETURNING i",
      {name, colId, sheetId});
  if (r.size() == 0) return std::unexpected(kChangedMeanwhile);
  logDebug("Saving extra column {}", r.getInt(0, 0));
  return {};
}

std::expected<void, std::string> DeleteColumn(int64_t sheetId, int64_t colId) {
  db::Tx tx;
  if (!storableId(colId) || !lockSheet(tx, sheetId)) return std::unexpected(kChangedMeanwhile);
  if (tx.exec("DELETE FROM gridmeta.sheetcols WHERE id = $1 AND sheet_id = $2 RETURNING i",
              {colId, sheetId})
          .size() == 0) {
    return std::unexpected(kChangedMeanwhile);
  }
  // The later columns move down one position. UNIQUE (sheet_id, i) is
  // checked row by row, so every position is first made negative (still
  // unique), then numbered afresh from 0 in the old order.
  tx.exec("UPDATE gridmeta.sheetcols SET i = -1 - i WHERE sheet_id = $1", {sheetId});
  tx.exec(
      "UPDATE gridmeta.sheetcols c SET i = r.n FROM (SELECT id, row_number() OVER (ORDER BY i "
      "DESC) - 1 AS n FROM gridmeta.sheetcols WHERE sheet_id = $1) r WHERE c.id = r.id",
      {sheetId});
  tx.commit();
  return {};
}

std::expected<SheetCell, std::string> SetCell(Sheet& sheet, int64_t colId, int64_t j,
                                              const std::string& text) {
  auto i = positionOf(sheet, colId);
  if (!i) return std::unexpected(kChangedMeanwhile);
  if (j < 0 || j >= static_cast<int64_t>(sheet.extraCols[*i].cells.size())) {
    return std::unexpected(positionError("row", j));
  }
  auto data = sheetData(sheet);
  db::Tx tx;
  auto cell =
      setCellTokens(sheet, data, tx, *i, static_cast<size_t>(j), text, formula::parseFormula(text));
  if (cell) tx.commit();
  return cell;
}

std::expected<void, std::string> FillColumnDown(Sheet& sheet, int64_t colId, int64_t j,
                                                const std::string& text) {
  auto i = positionOf(sheet, colId);
  if (!i) return std::unexpected(kChangedMeanwhile);
  const int64_t n = static_cast<int64_t>(sheet.extraCols[*i].cells.size());
  if (j < 0 || j > n) return std::unexpected(positionError("row", j));
  auto tokens = formula::parseFormula(text);
  auto data = sheetData(sheet);
  db::Tx tx;
  for (int64_t k = 0; j + k < n; ++k) {
    auto shifted = formula::translateTokens(tokens, k);
    if (!shifted) {
      tx.commit();  // what was filled before stays, as the grid shows it
      return std::unexpected(shifted.error());
    }
    auto stored = formula::toStoredFormula(text, *shifted);
    // A cell whose formula fails shows its error; the fill goes on.
    auto cell =
        setCellTokens(sheet, data, tx, *i, static_cast<size_t>(j + k), stored, std::move(*shifted));
    if (!cell && cell.error() == kChangedMeanwhile) return std::unexpected(cell.error());
  }
  tx.commit();
  return {};
}

}  // namespace dbsheet
