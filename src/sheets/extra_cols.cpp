// Extra columns. Only the texts users type are stored; every row load reads
// them again and evaluates each cell column by column, top to bottom, so a
// formula sees the cells evaluated before it and every later one as empty.
//
// A request works on a copy of the registry's sheet. Renaming a column and
// setting cells also write through to the registry's record, so a later
// request that evaluates without reloading sees them.

#include "sheets/extra_cols.h"

#include <algorithm>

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

void loadCells(Sheet& sheet, const std::vector<StoredCell>& cells,
               const std::vector<std::vector<Column>>* orderedCols) {
  for (auto& col : sheet.extraCols) {
    col.cells.assign(static_cast<size_t>(std::max<int64_t>(sheet.rowCount, 0)), SheetCell{});
  }
  sheet.parsedCells = parsedTexts(sheet.parsedCells, cells);
  const ParsedCellTexts& parsed = *sheet.parsedCells;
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
    if (cell) {
      sheet.extraCols[i].cells[j] = std::move(*cell);
    } else {
      sheet.extraCols[i].cells[j] = SheetCell{"", false, text};
      logf("Error loading cell {},{} ({}): {}", i, j, text, cell.error());
    }
  }
  logf("Loaded custom column cells");
}

void saveCol(Sheet& sheet, size_t i) {
  logf("Saving extra column {}", i);
  auto r = db::exec(
      "INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, $2, $3) ON CONFLICT "
      "(sheet_id, i) DO UPDATE SET colname = $3 RETURNING id",
      {sheet.id, static_cast<int64_t>(i), sheet.extraCols[i].name});
  if (r.size() == 0) throw db::Error("sql: no rows in result set");
  sheet.extraCols[i].id = r.getInt(0, 0);
}

std::string positionError(const char* what, int64_t value) {
  return std::string("No such ") + what + ": " + std::to_string(value);
}

bool validColumn(const Sheet& sheet, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(sheet.extraCols.size());
}

std::expected<SheetCell, std::string> setCellTokens(Sheet& sheet, formula::SheetData& data,
                                                    size_t i, size_t j, const std::string& text,
                                                    std::vector<formula::Token> tokens) {
  auto cell = formula::evalTokensToCell(data, text, std::move(tokens));
  if (!cell) return cell;
  auto& col = sheet.extraCols[i];
  col.cells[j] = *cell;
  db::ExecOrStop(
      "INSERT INTO gridmeta.sheetcells (sheetcol_id, j, formula) VALUES ($1, $2, $3) ON "
      "CONFLICT (sheetcol_id, j) DO UPDATE SET formula = $3",
      {col.id, static_cast<int64_t>(j), text});
  SheetMap::update(sheet.id, [&](Sheet& stored) {
    for (auto& c : stored.extraCols) {
      if (c.id == col.id && j < c.cells.size()) c.cells[j] = *cell;
    }
  });
  return cell;
}

}  // namespace

void loadExtraCols(Sheet& sheet, std::vector<SheetColumn> cols,
                   const std::vector<StoredCell>& cells,
                   const std::vector<std::vector<Column>>* orderedCols) {
  sheet.extraCols = std::move(cols);
  logf("Loaded {} custom columns", sheet.extraCols.size());
  loadCells(sheet, cells, orderedCols);
  SheetMap::store(sheet);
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

void AddColumn(Sheet& sheet, const std::string& name) {
  // The request's copy may be older than the database: a row load that began
  // before another column was added stores the columns it read, and two adds
  // may run at once. Saving at the copy's next position would then overwrite
  // a column that exists (saveCol updates on conflict) while answering
  // success, so the position comes from the database and an insert that
  // meets a concurrent one at the same position takes the next.
  for (int attempt = 0;; ++attempt) {
    int64_t saved = db::exec("SELECT coalesce(max(i) + 1, 0) FROM gridmeta.sheetcols WHERE "
                             "sheet_id = $1",
                             {sheet.id})
                        .getInt(0, 0);
    const auto known = static_cast<int64_t>(sheet.extraCols.size());
    const int64_t i = std::max(saved, known);
    std::string colName = name.empty() ? defaultColumnName(i + 1) : name;
    logf("Adding column {} to sheet {}", colName, sheet.id);
    logf("Saving extra column {}", i);
    auto r = db::tryExec(
        "INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, $2, $3) RETURNING id",
        {sheet.id, i, colName});
    if (!r) {
      if (attempt < 8 && r.error().find("SQLSTATE 23505") != std::string::npos) {
        continue;
      }
      throw db::Error(r.error());
    }
    if (i != known) return;  // a stale copy: the next row load reads the columns afresh
    sheet.extraCols.push_back(SheetColumn{r->getInt(0, 0), colName, std::vector<SheetCell>(100)});
    SheetMap::store(sheet);
    return;
  }
}

std::expected<void, std::string> RenameCol(Sheet& sheet, int64_t i, const std::string& name) {
  if (!validColumn(sheet, i)) return std::unexpected(positionError("column", i));
  sheet.extraCols[i].name = name;
  saveCol(sheet, static_cast<size_t>(i));
  SheetMap::update(sheet.id, [&](Sheet& stored) {
    for (auto& c : stored.extraCols) {
      if (c.id == sheet.extraCols[i].id) c.name = name;
    }
  });
  return {};
}

std::expected<void, std::string> DeleteColumn(Sheet& sheet, int64_t i) {
  if (!validColumn(sheet, i)) return std::unexpected(positionError("column", i));
  // The later columns move down one position. UNIQUE (sheet_id, i) is
  // checked row by row, so they pass through negative positions first.
  db::Tx tx;
  tx.exec("DELETE FROM gridmeta.sheetcols WHERE id = $1", {sheet.extraCols[i].id});
  tx.exec("UPDATE gridmeta.sheetcols SET i = -i WHERE sheet_id = $1 AND i > $2", {sheet.id, i});
  tx.exec("UPDATE gridmeta.sheetcols SET i = -i - 1 WHERE sheet_id = $1 AND i < 0", {sheet.id});
  tx.commit();
  sheet.extraCols.erase(sheet.extraCols.begin() + i);
  SheetMap::store(sheet);
  return {};
}

std::expected<SheetCell, std::string> SetCell(Sheet& sheet, int64_t i, int64_t j,
                                              const std::string& text) {
  if (!validColumn(sheet, i)) return std::unexpected(positionError("column", i));
  if (j < 0 || j >= static_cast<int64_t>(sheet.extraCols[i].cells.size())) {
    return std::unexpected(positionError("row", j));
  }
  auto data = sheetData(sheet);
  return setCellTokens(sheet, data, static_cast<size_t>(i), static_cast<size_t>(j), text,
                       formula::parseFormula(text));
}

std::expected<void, std::string> FillColumnDown(Sheet& sheet, int64_t i, int64_t j,
                                                const std::string& text) {
  if (!validColumn(sheet, i)) return std::unexpected(positionError("column", i));
  const int64_t n = static_cast<int64_t>(sheet.extraCols[i].cells.size());
  if (j < 0 || j > n) return std::unexpected(positionError("row", j));
  auto tokens = formula::parseFormula(text);
  auto data = sheetData(sheet);
  for (int64_t k = 0; j + k < n; ++k) {
    auto shifted = formula::translateTokens(tokens, k);
    if (!shifted) return std::unexpected(shifted.error());
    auto stored = formula::toStoredFormula(text, *shifted);
    // A cell whose formula fails keeps what it had; the fill goes on.
    (void)setCellTokens(sheet, data, static_cast<size_t>(i), static_cast<size_t>(j + k), stored,
                        std::move(*shifted));
  }
  return {};
}

}  // namespace dbsheet
