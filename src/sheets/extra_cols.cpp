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
#include "sheets/aggregates.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/preview.h"
#include "sheets/sheets.h"

namespace dbsheet {

struct ParsedCellTexts {
  std::vector<std::string> texts;  // every stored cell text of a load, in order
  std::vector<std::shared_ptr<const std::vector<formula::Token>>> tokens;  // of each text
};

namespace {

// Rows of other pages than the loaded one, read with the load's own
// statement in blocks, so that formulas reading rows elsewhere cost one
// SELECT per block of rows, not one per cell.
class OtherRows {
 public:
  OtherRows(std::string statement, const std::vector<std::vector<Column>>& cols)
      : statement_(std::move(statement)), cols_(cols) {
    size_t k = 0;
    for (const auto& group : cols) {
      firstColumn_.push_back(k);
      k += group.size();
    }
  }

  std::optional<Cell> cell(size_t table, size_t column, int64_t row) {
    if (statement_.empty() || row < 0 || table >= firstColumn_.size()) return std::nullopt;
    const int64_t start = row - row % kBlock;
    auto it = blocks_.find(start);
    if (it == blocks_.end())
      it = blocks_.emplace(start, db::exec(statement_, {kBlock, start})).first;
    const db::Result& r = it->second;
    const auto k = firstColumn_[table] + column;
    const auto at = static_cast<size_t>(row - start);
    if (at >= r.size() || 2 * k + 1 >= r.columns()) return std::nullopt;
    const bool notNull = r.getBool(at, 2 * k + 1);
    if (column >= cols_[table].size()) return std::nullopt;
    return previewCell(notNull ? r.text(at, 2 * k) : std::string_view(), notNull,
                       cols_[table][column]);
  }

 private:
  static constexpr int64_t kBlock = 500;
  std::string statement_;
  std::vector<std::vector<Column>> cols_;  // the load's, which the statement's columns follow
  std::vector<size_t> firstColumn_;  // result column (of value/flag pairs) of each table's first
  std::map<int64_t, db::Result> blocks_;  // by first row
};

// What the formula engine reads of `sheet`; valid while `sheet` lives.
// `laidOutCols`, when given, is orderedCols(sheet).
formula::SheetData sheetData(Sheet& sheet,
                             const std::vector<std::vector<Column>>* laidOutCols = nullptr) {
  formula::SheetData d;
  d.tableNames = sheet.tableNames;
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    std::string table = instanceTable(sheet, i);
    if (table != sheet.tableNames[i]) d.aliasTables[sheet.tableNames[i]] = std::move(table);
  }
  d.orderedCols = laidOutCols ? *laidOutCols : orderedCols(sheet);
  d.cells = &sheet.cells;
  d.firstRow = sheet.firstRow;
  d.rowCount = sheet.rowCount;
  d.extraCols = &sheet.extraCols;
  auto other = std::make_shared<OtherRows>(sheet.rowsStatement, d.orderedCols);
  d.cellOutsidePage = [other](size_t table, size_t column, int64_t row) {
    return other->cell(table, column, row);
  };
  QueryOneRow run = [](const std::string& sql, int64_t count, int64_t offset) {
    auto r = db::exec(sql, {count, offset});
    if (r.size() == 0) throw db::Error("sql: no rows in result set");
    std::vector<std::optional<std::string>> values;
    for (size_t c = 0; c < r.columns(); ++c) values.push_back(r.value(0, c));
    return values;
  };
  auto source = std::make_shared<const AggregateSource>(
      AggregateSource{d.tableNames, d.aliasTables, d.orderedCols, joins(sheet), sheet.order});
  d.aggregate = [source, run](const formula::AggregateQuery& query) {
    return pushDownAggregate(*source, query, run);
  };
  d.currentDate = [run] { return databaseDate(run); };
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

// Extra cells are held for every row up to the last one used, so they
// stop here: a cell far down must not allocate in proportion to its row.
constexpr int64_t kMaxRow = 1'000'000;
const std::string kRowTooFar = "Formulas can be set in the first 1,000,000 rows only.";

// Makes every extra column hold cells for rows 0 .. rows - 1 at least.
void reach(Sheet& sheet, int64_t rows) {
  for (auto& col : sheet.extraCols) {
    if (static_cast<int64_t>(col.cells.size()) < rows) col.cells.resize(static_cast<size_t>(rows));
  }
}

// Stored cells are evaluated in their order (column by column, top to
// bottom over the whole sheet), each seeing the cells before it and none
// after, whichever page is shown. The page's cells are evaluated at once;
// a cell elsewhere only when a formula reads it, together with every cell
// before it not evaluated yet, in order (not by recursion, so that a long
// chain such as a running total costs no nesting).
class CellEvaluator {
 public:
  using Position = std::pair<int64_t, int64_t>;  // (i, j)

  // `parsed` holds the tokens of sheet.storedCells.
  CellEvaluator(Sheet& sheet, std::shared_ptr<const ParsedCellTexts> parsed,
                formula::SheetData& data)
      : sheet_(sheet),
        parsed_(std::move(parsed)),
        data_(data),
        done_(sheet.storedCells.size(), false) {
    data_.prepareExtraCell = [this](size_t i, size_t j) { return prepare(i, j); };
  }
  CellEvaluator(const CellEvaluator&) = delete;
  CellEvaluator& operator=(const CellEvaluator&) = delete;
  ~CellEvaluator() { data_.prepareExtraCell = nullptr; }

  void evaluatePage() {
    const auto& cells = sheet_.storedCells;
    const int64_t end = sheet_.firstRow + sheet_.rowCount;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (!done_[k] && cells[k].j >= sheet_.firstRow && cells[k].j < end) evaluate(k);
    }
  }

  // Evaluations from now on are of a cell typed at `at`: they see the cells
  // before it.
  void setCurrent(Position at) { current_ = at; }

  // The cell at `at` holds its value already (a fill just set it); its
  // stored text, if any, is not to be evaluated.
  void markDone(Position at) {
    if (auto k = find(at)) done_[*k] = true;
  }

  // False when cell (i, j) comes after the cell being evaluated, which then
  // reads it as empty; else it is evaluated first if it is not yet.
  bool prepare(size_t i, size_t j) {
    const Position at(static_cast<int64_t>(i), static_cast<int64_t>(j));
    if (at >= current_) return false;
    auto k = find(at);
    if (!k) return true;  // nothing stored: empty either way
    for (; next_ <= *k; ++next_) {
      if (!done_[next_]) evaluate(next_);
    }
    return true;
  }

 private:
  std::optional<size_t> find(Position at) const {
    const auto& cells = sheet_.storedCells;
    auto it = std::lower_bound(
        cells.begin(), cells.end(), at,
        [](const StoredCell& c, const Position& p) { return Position(c.i, c.j) < p; });
    if (it == cells.end() || Position(it->i, it->j) != at) return std::nullopt;
    return static_cast<size_t>(it - cells.begin());
  }

  void evaluate(size_t k) {
    done_[k] = true;
    const auto& [i, j, text] = sheet_.storedCells[k];
    if (i < 0 || i >= static_cast<int64_t>(sheet_.extraCols.size()) || j < 0 ||
        j >= static_cast<int64_t>(sheet_.extraCols[i].cells.size())) {
      return;
    }
    const Position outer = current_;
    current_ = {i, j};
    auto cell = formula::evalTokensToCell(data_, text, *parsed_->tokens[k]);
    current_ = outer;
    if (!cell.error.empty()) {
      logDebug("Error loading cell {},{} ({}): {} {}", i, j, text, cell.value, cell.error);
    }
    sheet_.extraCols[i].cells[j] = std::move(cell);
  }

  Sheet& sheet_;
  std::shared_ptr<const ParsedCellTexts> parsed_;
  formula::SheetData& data_;
  std::vector<bool> done_;                                    // by stored cell
  size_t next_ = 0;                                           // the cells before it are evaluated
  Position current_{std::numeric_limits<int64_t>::max(), 0};  // of the cell being evaluated
};

// The tokens of the sheet's stored texts, from the cache when they match.
std::shared_ptr<const ParsedCellTexts> parsedCells(const Sheet& sheet) {
  auto last = parsedCache.get(sheet.id);
  auto parsed = parsedTexts(last, sheet.storedCells);
  if (parsed != last) parsedCache.put(sheet.id, parsed);
  return parsed;
}

void loadCells(Sheet& sheet, const std::vector<std::vector<Column>>* laidOutCols) {
  const std::vector<StoredCell>& cells = sheet.storedCells;
  // Rows count in the whole sheet, and a column reaches as far as the last
  // stored cell of any: so far, and no further, on every page, so that a
  // range over empty cells means the same wherever it is shown.
  int64_t rows = 0;
  for (const auto& c : cells) {
    if (c.j >= 0 && c.j < kMaxRow) rows = std::max(rows, c.j + 1);
  }
  for (auto& col : sheet.extraCols) col.cells.assign(static_cast<size_t>(rows), SheetCell{});
  if (!cells.empty()) {
    formula::SheetData data = sheetData(sheet, laidOutCols);
    CellEvaluator evaluator(sheet, parsedCells(sheet), data);
    evaluator.evaluatePage();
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

// Evaluates and stores one cell in `tx`. A formula that fails as it is
// entered is refused with the engine's words and nothing is stored (the
// user is looking at that cell); only a division by zero is a value. A
// stored formula that fails later (its data changed) shows its error code
// when loaded. A column deleted meanwhile fails the insert's foreign key.
std::expected<SheetCell, std::string> setCellTokens(Sheet& sheet, formula::SheetData& data,
                                                    db::Tx& tx, size_t i, size_t j,
                                                    const std::string& text,
                                                    std::vector<formula::Token> tokens) {
  SheetCell cell = formula::evalTokensToCell(data, text, std::move(tokens));
  if (!cell.error.empty() && cell.value != formula::kDivisionByZero) {
    return std::unexpected(cell.error);
  }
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

void loadExtraCols(Sheet& sheet, const std::vector<std::vector<Column>>* laidOutCols) {
  logDebug("Loaded {} custom columns", sheet.extraCols.size());
  loadCells(sheet, laidOutCols);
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

bool addColumn(int64_t sheetId, const std::string& name) {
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

std::expected<int64_t, std::string> columnAt(const Sheet& sheet, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(sheet.extraCols.size())) {
    return std::unexpected(positionError("column", i));
  }
  return sheet.extraCols[static_cast<size_t>(i)].id;
}

std::expected<void, std::string> renameCol(int64_t sheetId, int64_t colId,
                                           const std::string& name) {
  if (!storableId(colId) || !storableId(sheetId)) return std::unexpected(kChangedMeanwhile);
  auto r = db::exec(
      "UPDATE gridmeta.sheetcols SET colname = $1 WHERE id = $2 AND sheet_id = $3 RETURNING i",
      {name, colId, sheetId});
  if (r.size() == 0) return std::unexpected(kChangedMeanwhile);
  logDebug("Saving extra column {}", r.getInt(0, 0));
  return {};
}

std::expected<void, std::string> deleteColumn(int64_t sheetId, int64_t colId) {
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

std::expected<SheetCell, std::string> setCell(Sheet& sheet, int64_t colId, int64_t j,
                                              const std::string& text) {
  auto i = positionOf(sheet, colId);
  if (!i) return std::unexpected(kChangedMeanwhile);
  if (j < sheet.firstRow || j >= sheet.firstRow + sheet.rowCount) {
    return std::unexpected(positionError("row", j));
  }
  if (j >= kMaxRow) return std::unexpected(kRowTooFar);
  reach(sheet, j + 1);
  auto data = sheetData(sheet);
  // The value shown now is the one the next load shows: the formula sees
  // the cells before its own, evaluated afresh.
  CellEvaluator evaluator(sheet, parsedCells(sheet), data);
  evaluator.setCurrent({static_cast<int64_t>(*i), j});
  db::Tx tx;
  auto cell =
      setCellTokens(sheet, data, tx, *i, static_cast<size_t>(j), text, formula::parseFormula(text));
  if (cell) tx.commit();
  return cell;
}

std::expected<void, std::string> fillColumnDown(Sheet& sheet, int64_t colId, int64_t j,
                                                const std::string& text) {
  auto i = positionOf(sheet, colId);
  if (!i) return std::unexpected(kChangedMeanwhile);
  // Down to the end of the page shown, as far as the user can see it go.
  const int64_t n = sheet.firstRow + sheet.rowCount;
  if (j < sheet.firstRow || j > n) return std::unexpected(positionError("row", j));
  if (n > kMaxRow) return std::unexpected(kRowTooFar);
  reach(sheet, n);
  auto tokens = formula::parseFormula(text);
  auto data = sheetData(sheet);
  CellEvaluator evaluator(sheet, parsedCells(sheet), data);
  db::Tx tx;
  for (int64_t k = 0; j + k < n; ++k) {
    const CellEvaluator::Position at(static_cast<int64_t>(*i), j + k);
    evaluator.setCurrent(at);
    evaluator.markDone(at);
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
