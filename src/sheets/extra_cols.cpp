// Extra columns. Only the texts users type are stored; every row load reads
// them again and evaluates the cells of its page, and every cell those
// read, in the order their values are needed (CellEvaluator).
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
#include "sheets/privileges.h"
#include "sheets/sheets.h"
#include "sql/preview.h"

namespace dbsheet {

struct ParsedCellTexts {
  std::vector<std::string> texts;  // every stored cell text of a load, in order
  std::vector<std::shared_ptr<const formula::ParsedFormula>> formulas;  // of each text
};

namespace {

// Every column of each table of the sheet as formulas see them: the
// visible ones in display order (the positions of the loaded cells), then
// the hidden ones in table order. Hiding a column is a view choice: a
// formula that reads it still computes.
std::vector<std::vector<Column>> formulaColumns(const Sheet& sheet,
                                                const std::vector<std::vector<Column>>& visible) {
  std::vector<std::vector<Column>> out = visible;
  out.resize(sheet.tableNames.size());
  std::vector<std::vector<Column>> hidden(out.size());
  for (size_t t = 0; t < out.size(); ++t) {
    auto table = TableMap::find(instanceTable(sheet, t));
    if (!table) continue;
    for (const auto& [name, col] : table->cols()) {
      const bool shown =
          std::ranges::any_of(out[t], [&](const Column& c) { return c.name == name; });
      if (!shown) hidden[t].push_back(col);
    }
    std::ranges::sort(hidden[t], {}, &Column::index);
  }
  // Columns the acting role may not read stay out, as they do of the grid:
  // selecting one would fail every statement that reads the others.
  dropUnreadable(sheet, hidden);
  for (size_t t = 0; t < out.size(); ++t) {
    out[t].insert(out[t].end(), hidden[t].begin(), hidden[t].end());
  }
  return out;
}

// Rows of other pages than the loaded one, and the hidden columns of any
// row, read in blocks with the load's filters and order, so that formulas
// reading them cost one SELECT per block of rows, not one per cell. The
// statement is made when first needed.
class OtherRows {
 public:
  OtherRows(const Sheet& sheet, std::vector<std::vector<Column>> cols)
      : from_(fromTables(sheet)),
        joins_(joins(sheet)),
        filters_(sheet.filters),
        order_(sheet.order),
        loaded_(!sheet.rowsStatement.empty()),
        cols_(std::move(cols)) {
    size_t k = 0;
    for (const auto& group : cols_) {
      firstColumn_.push_back(k);
      k += group.size();
    }
  }

  std::optional<Cell> cell(size_t table, size_t column, int64_t row) {
    if (!loaded_ || row < 0 || table >= firstColumn_.size() || column >= cols_[table].size()) {
      return std::nullopt;
    }
    if (statement_.empty()) makeStatement();
    const int64_t start = row - row % kBlock;
    auto it = blocks_.find(start);
    if (it == blocks_.end())
      it = blocks_.emplace(start, db::exec(statement_, {kBlock, start})).first;
    const db::Result& r = it->second;
    const auto k = firstColumn_[table] + column;
    const auto at = static_cast<size_t>(row - start);
    if (at >= r.size() || 2 * k + 1 >= r.columns()) return std::nullopt;
    const bool notNull = r.getBool(at, 2 * k + 1);
    return previewCell(notNull ? r.text(at, 2 * k) : std::string_view(), notNull,
                       cols_[table][column]);
  }

 private:
  void makeStatement() {
    std::vector<sql::SafeSQL> columns;
    for (size_t t = 0; t < cols_.size(); ++t) {
      for (const Column& c : cols_[t]) {
        const std::string identifier = from_[t].name + "." + c.name;
        auto value = sql::makePreviewColumn(identifier, c.dataType, c.isPrimaryKey);
        auto notNull = sql::makeNotNull(identifier);
        if (!value || !notNull) throw std::runtime_error("cannot read " + identifier);
        columns.push_back(*std::move(value));
        columns.push_back(*std::move(notNull));
      }
    }
    auto stmt = sql::makeSelectStmt(from_, joins_, columns, filters_, order_, /*limit=*/true);
    if (!stmt) throw std::runtime_error(stmt.error());
    statement_ = std::move(*stmt);
  }

  static constexpr int64_t kBlock = 500;
  std::vector<sql::FromTable> from_;
  std::vector<ForeignKey> joins_;
  std::vector<sql::SafeSQL> filters_;
  std::vector<sql::SafeSQL> order_;
  bool loaded_;                            // the load read rows; else there are none to read
  std::vector<std::vector<Column>> cols_;  // formulaColumns of the load
  std::vector<size_t> firstColumn_;  // result column (of value/flag pairs) of each table's first
  std::string statement_;
  std::map<int64_t, db::Result> blocks_;  // by first row
};

// A statement's answer, or the database's refusal of it.
std::expected<std::vector<std::optional<std::string>>, db::Error> firstRow(
    const std::string& sql, const std::vector<std::string>& params) {
  db::Params bound(params.begin(), params.end());
  auto r = db::attempt(sql, bound);
  if (!r) {
    if (r.error().connectionLost()) throw r.error();
    return std::unexpected(r.error());
  }
  if (r->size() == 0) throw db::Error("sql: no rows in result set");
  std::vector<std::optional<std::string>> values;
  for (size_t c = 0; c < r->columns(); ++c) values.push_back(r->value(0, c));
  return values;
}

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
  d.orderedCols = formulaColumns(sheet, laidOutCols ? *laidOutCols : orderedCols(sheet));
  d.cells = &sheet.cells;
  d.firstRow = sheet.firstRow;
  d.rowCount = sheet.rowCount;
  d.extraCols = &sheet.extraCols;
  auto other = std::make_shared<OtherRows>(sheet, d.orderedCols);
  d.cellOutsidePage = [other](size_t table, size_t column, int64_t row) {
    return other->cell(table, column, row);
  };
  auto source = std::make_shared<const AggregateSource>(AggregateSource{
      d.tableNames, d.aliasTables, d.orderedCols, joins(sheet), sheet.filters, sheet.order});
  d.aggregate = [source](const formula::AggregateQuery& query) {
    return pushDownAggregate(*source, query, firstRow);
  };
  d.currentDate = [] { return databaseDate(firstRow); };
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
  fresh->formulas.reserve(cells.size());
  for (size_t k = 0; k < cells.size(); ++k) {
    fresh->texts.push_back(cells[k].formula);
    fresh->formulas.push_back(k < same ? last->formulas[k]
                                       : formula::compileShared(cells[k].formula));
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

// A formula met a cell not evaluated yet: those cells first, then the
// formula again. Thrown through the formula engine, which holds nothing
// that an unwinding would leave half-done.
struct NeedCells {
  std::vector<size_t> required;  // stored cells the formula reads
  std::vector<size_t> ahead;     // cells before them in order, worth evaluating first
};

// Stored cells are evaluated when something needs their values: the
// page's cells, and whatever cells they read, wherever those are (a cell
// further down, a column to the right, another page). A formula that meets
// a cell not evaluated yet stops (NeedCells), that cell is evaluated, and
// the formula starts again; the cells waiting for others are a stack, not
// nested calls, so a long chain of cells costs no nesting. A cell that
// needs a cell on that stack depends on its own value: a circular
// reference, which every cell of the circle shows as its error.
//
// A formula reading a cell before it in order (a running total) has every
// cell not yet evaluated up to that one evaluated first, in order, so that
// the chain resolves one cell after the other. Those cells are evaluated
// ahead of need: one that meets a cell on the stack is put back, not
// blamed for a circle that is not its own.
class CellEvaluator {
 public:
  using Position = std::pair<int64_t, int64_t>;  // (i, j)

  // `parsed` holds the tokens of sheet.storedCells.
  CellEvaluator(Sheet& sheet, std::shared_ptr<const ParsedCellTexts> parsed,
                formula::SheetData& data)
      : sheet_(sheet),
        parsed_(std::move(parsed)),
        data_(data),
        state_(sheet.storedCells.size(), kNotDone) {
    data_.prepareExtraCells = [this](size_t i, size_t begin, size_t end) {
      return prepare(i, begin, end);
    };
  }
  CellEvaluator(const CellEvaluator&) = delete;
  CellEvaluator& operator=(const CellEvaluator&) = delete;
  ~CellEvaluator() { data_.prepareExtraCells = nullptr; }

  void evaluatePage() {
    const auto& cells = sheet_.storedCells;
    const int64_t end = sheet_.firstRow + sheet_.rowCount;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (cells[k].j >= sheet_.firstRow && cells[k].j < end) ensure(k);
    }
  }

  // Evaluates the stored cell at `at`, if there is one, and what it needs.
  void evaluate(Position at) {
    if (auto k = find(at)) ensure(*k);
  }

 private:
  enum State : uint8_t { kNotDone, kPending, kDone };
  struct Entry {
    size_t k;
    std::optional<size_t> parent;  // the entry that needs it; none at the bottom
    bool ahead = false;            // evaluated ahead of need, not needed by its parent
  };

  std::optional<size_t> find(Position at) const {
    const auto& cells = sheet_.storedCells;
    auto it = std::lower_bound(
        cells.begin(), cells.end(), at,
        [](const StoredCell& c, const Position& p) { return Position(c.i, c.j) < p; });
    if (it == cells.end() || Position(it->i, it->j) != at) return std::nullopt;
    return static_cast<size_t>(it - cells.begin());
  }

  void ensure(size_t k) {
    if (state_[k] == kDone) return;
    stack_.push_back({k, std::nullopt});
    while (!stack_.empty()) {
      const size_t top = stack_.size() - 1;
      const Entry e = stack_[top];
      if (state_[e.k] == kDone) {
        stack_.pop_back();
        continue;
      }
      state_[e.k] = kPending;
      running_ = top;
      try {
        store(e.k);
        state_[e.k] = kDone;
        stack_.pop_back();
      } catch (const NeedCells& need) {
        // Pushed so that the first cell in order is evaluated first.
        for (size_t n = need.required.size(); n-- > 0;) stack_.push_back({need.required[n], top});
        for (size_t n = need.ahead.size(); n-- > 0;) stack_.push_back({need.ahead[n], top, true});
      } catch (const PutBack& back) {
        // Entry back.entry was evaluated ahead of need and met the stack:
        // it and what it waited for are left for later.
        for (size_t n = back.entry; n < stack_.size(); ++n) {
          if (state_[stack_[n].k] == kPending) state_[stack_[n].k] = kNotDone;
        }
        stack_.resize(back.entry);
      }
    }
    while (next_ < state_.size() && state_[next_] == kDone) ++next_;
  }

  struct PutBack {
    size_t entry;
  };

  // The engine is about to read cells [begin, end) of extra column i.
  bool prepare(size_t i, size_t begin, size_t end) {
    std::vector<size_t> required;
    const auto& cells = sheet_.storedCells;
    auto first = std::lower_bound(
        cells.begin(), cells.end(), Position(static_cast<int64_t>(i), static_cast<int64_t>(begin)),
        [](const StoredCell& c, const Position& p) { return Position(c.i, c.j) < p; });
    for (auto it = first;
         it != cells.end() && it->i == static_cast<int64_t>(i) && it->j < static_cast<int64_t>(end);
         ++it) {
      const auto k = static_cast<size_t>(it - cells.begin());
      if (state_[k] == kDone) continue;
      if (state_[k] == kPending) {
        if (auto entry = aheadBetween(k)) throw PutBack{*entry};
        return false;  // a real circle
      }
      required.push_back(k);
    }
    if (required.empty()) return true;
    NeedCells need{std::move(required), {}};
    // A cell before the one asking: what comes before it first, in order.
    const size_t asking = stack_[running_].k;
    if (need.required.front() < asking) {
      for (size_t k = next_; k < need.required.front(); ++k) {
        if (state_[k] == kNotDone) need.ahead.push_back(k);
      }
    }
    throw need;
  }

  // The lowest entry evaluated ahead of need on the way from the running
  // entry down to the one evaluating stored cell k (pending, so on the
  // way); none when every step on the way was needed.
  std::optional<size_t> aheadBetween(size_t k) const {
    std::optional<size_t> found;
    for (std::optional<size_t> n = running_; n && stack_[*n].k != k; n = stack_[*n].parent) {
      if (stack_[*n].ahead) found = *n;
    }
    return found;
  }

  void store(size_t k) {
    const auto& [i, j, text] = sheet_.storedCells[k];
    if (i < 0 || i >= static_cast<int64_t>(sheet_.extraCols.size()) || j < 0 ||
        j >= static_cast<int64_t>(sheet_.extraCols[i].cells.size())) {
      return;
    }
    auto cell = formula::evalToCell(data_, text, *parsed_->formulas[k]);
    if (!cell.error.empty()) {
      logDebug("Error loading cell {},{} ({}): {} {}", i, j, text, cell.value, cell.error);
    }
    sheet_.extraCols[i].cells[j] = std::move(cell);
  }

  Sheet& sheet_;
  std::shared_ptr<const ParsedCellTexts> parsed_;
  formula::SheetData& data_;
  std::vector<State> state_;  // by stored cell
  std::vector<Entry> stack_;  // cells waiting for the ones above them
  size_t running_ = 0;        // the stack entry being evaluated
  size_t next_ = 0;           // every stored cell before it is evaluated
};

// The tokens of the sheet's stored texts, from the cache when they match.
// Texts that are not stored (yet) are not remembered.
std::shared_ptr<const ParsedCellTexts> parsedCells(const Sheet& sheet, bool remember = true) {
  auto last = parsedCache.get(sheet.id);
  auto parsed = parsedTexts(last, sheet.storedCells);
  if (remember && parsed != last) parsedCache.put(sheet.id, parsed);
  return parsed;
}

// Rows count in the whole sheet, and a column reaches as far as the last
// stored cell of any: so far, and no further, on every page, so that a
// range over empty cells means the same wherever it is shown.
void reachStoredCells(Sheet& sheet) {
  int64_t rows = 0;
  for (const auto& c : sheet.storedCells) {
    if (c.j >= 0 && c.j < kMaxRow) rows = std::max(rows, c.j + 1);
  }
  for (auto& col : sheet.extraCols) col.cells.assign(static_cast<size_t>(rows), SheetCell{});
}

void loadCells(Sheet& sheet, const std::vector<std::vector<Column>>* laidOutCols) {
  reachStoredCells(sheet);
  if (!sheet.storedCells.empty()) {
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

const std::string kTooLong = "Formulas can be at most 255 characters long";

// Stores the texts in `tx`, all in one statement. A column deleted
// meanwhile fails the insert's foreign key.
std::expected<void, std::string> storeTexts(db::Tx& tx, const std::vector<ExtraCellText>& cells) {
  if (cells.empty()) return {};
  std::vector<int64_t> ids, rows;
  std::vector<std::string> texts;
  for (const auto& c : cells) {
    ids.push_back(c.colId);
    rows.push_back(c.j);
    texts.push_back(c.text);
  }
  // A cell named twice keeps its last text, as typing twice would.
  auto stored = tx.attempt(
      "INSERT INTO gridmeta.sheetcells (sheetcol_id, j, formula) SELECT DISTINCT ON (c.id, c.j) "
      "c.id, c.j, c.formula FROM unnest($1::int[], $2::int[], $3::text[]) WITH ORDINALITY "
      "AS c(id, j, formula, n) ORDER BY c.id, c.j, c.n DESC "
      "ON CONFLICT (sheetcol_id, j) DO UPDATE SET formula = excluded.formula",
      {ids, rows, texts});
  if (!stored) {
    if (stored.error().foreignKeyViolation()) return std::unexpected(kChangedMeanwhile);
    throw stored.error();
  }
  return {};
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

std::expected<std::vector<SheetCell>, CellRefusal> checkExtraCells(
    Sheet& sheet, const std::vector<ExtraCellText>& cells) {
  std::vector<StoredCell> stored = sheet.storedCells;
  std::vector<StoredCell> typed;
  int64_t reachRows = 0;
  for (size_t n = 0; n < cells.size(); ++n) {
    const ExtraCellText& c = cells[n];
    auto refuse = [&](std::string message) {
      return std::unexpected(CellRefusal{n, std::move(message)});
    };
    auto i = positionOf(sheet, c.colId);
    if (!i) return refuse(kChangedMeanwhile);
    if (c.j < 0) return refuse(positionError("row", c.j));
    if (c.j >= kMaxRow) return refuse(kRowTooFar);
    if (!fitsMetadataText(c.text)) return refuse(kTooLong);
    typed.push_back({static_cast<int64_t>(*i), c.j, c.text});
    reachRows = std::max(reachRows, c.j + 1);
  }
  // The texts as they will be stored: the last one typed for a cell wins.
  for (const StoredCell& t : typed) {
    auto at =
        std::ranges::find_if(stored, [&](const StoredCell& s) { return s.i == t.i && s.j == t.j; });
    if (at != stored.end()) {
      at->formula = t.formula;
    } else {
      stored.push_back(t);
    }
  }
  std::ranges::sort(stored, {}, [](const StoredCell& c) { return std::pair(c.i, c.j); });
  sheet.storedCells = std::move(stored);
  reachStoredCells(sheet);
  reach(sheet, reachRows);

  auto data = sheetData(sheet);
  CellEvaluator evaluator(sheet, parsedCells(sheet, /*remember=*/false), data);
  std::vector<SheetCell> out;
  for (size_t n = 0; n < typed.size(); ++n) {
    evaluator.evaluate({typed[n].i, typed[n].j});
    const SheetCell& cell =
        sheet.extraCols[static_cast<size_t>(typed[n].i)].cells[static_cast<size_t>(typed[n].j)];
    // The user is looking at that cell: a formula that fails as it is
    // entered is refused in the engine's words, and nothing is stored. A
    // division by zero is a value.
    if (!cell.error.empty() && cell.value != formula::kDivisionByZero) {
      return std::unexpected(CellRefusal{n, cell.error});
    }
    out.push_back(cell);
  }
  return out;
}

std::expected<void, std::string> storeExtraCells(db::Tx& tx,
                                                 const std::vector<ExtraCellText>& cells) {
  return storeTexts(tx, cells);
}

std::expected<SheetCell, std::string> setCell(Sheet& sheet, int64_t colId, int64_t j,
                                              const std::string& text) {
  if (!positionOf(sheet, colId)) return std::unexpected(kChangedMeanwhile);
  if (j < sheet.firstRow || j >= sheet.firstRow + sheet.rowCount) {
    return std::unexpected(positionError("row", j));
  }
  const std::vector<ExtraCellText> cells = {{colId, j, text}};
  auto checked = checkExtraCells(sheet, cells);
  if (!checked) return std::unexpected(checked.error().message);
  db::Tx tx;
  if (auto stored = storeTexts(tx, cells); !stored) return std::unexpected(stored.error());
  tx.commit();
  return checked->front();
}

std::expected<void, std::string> fillColumnDown(Sheet& sheet, int64_t colId, int64_t j,
                                                const std::string& text) {
  if (!positionOf(sheet, colId)) return std::unexpected(kChangedMeanwhile);
  // Down to the end of the page shown, as far as the user can see it go.
  const int64_t n = sheet.firstRow + sheet.rowCount;
  if (j < sheet.firstRow || j > n) return std::unexpected(positionError("row", j));
  if (n > kMaxRow) return std::unexpected(kRowTooFar);
  auto tokens = formula::parseFormula(text);
  std::vector<ExtraCellText> cells;
  for (int64_t k = 0; j + k < n; ++k) {
    auto shifted = formula::translateTokens(tokens, k);
    if (!shifted) return std::unexpected(shifted.error());
    std::string stored = formula::toStoredFormula(text, *shifted);
    // Every cell gets the formula, or none does: a fill that stopped part
    // way would leave old formulas among the new ones.
    if (!fitsMetadataText(stored)) {
      return std::unexpected(kTooLong + " (row " + std::to_string(j + k + 1) + " would read " +
                             stored + ")");
    }
    cells.push_back({colId, j + k, std::move(stored)});
  }
  // A cell whose formula fails shows its error, as any stored formula
  // whose data changed does.
  db::Tx tx;
  if (auto done = storeTexts(tx, cells); !done) return std::unexpected(done.error());
  tx.commit();
  return {};
}

}  // namespace dbsheet
