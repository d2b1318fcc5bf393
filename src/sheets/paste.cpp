// A pasted block is checked against the page before anything is written:
// it must fit in the page's rows and columns (a block cut short at the edge
// would leave the user believing all of it landed), it may not change a key,
// and every database cell must belong to a row that exists in its table
// (a LEFT JOIN shows a missing joined row as empty cells with no key).
// Cells holding the pasted text already are left alone, unless the paste
// is an undo, whose every cell is a check as well. The extra cells'
// formulas are evaluated first, as set-extra-cell would (one it would
// refuse refuses the block); then the database cells and the extra cells
// are written in one transaction, all or nothing. An undo's extra cells are
// checked against the texts this request read with the sheet, before
// anything is written: a formula changed in the moment between that read
// and the write is the one change that can slip through.

#include "sheets/paste.h"

#include <algorithm>

#include "common/log.h"
#include "db/db.h"
#include "sheets/cell_write.h"
#include "sheets/extra_cols.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/rows.h"

namespace dbsheet {

Block parseTsv(std::string_view text) {
  Block out;
  if (text.empty()) return out;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  bool fieldStart = true;
  auto endRow = [&] {
    row.push_back(std::move(field));
    field.clear();
    out.push_back(std::move(row));
    row.clear();
  };
  while (i < text.size()) {
    char c = text[i];
    if (fieldStart && c == '"') {
      // Quoted: up to the quote not doubled. An unclosed quote keeps the
      // rest of the text, quote included, as it was typed.
      size_t j = i + 1;
      std::string quoted;
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            quoted += '"';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        quoted += text[j++];
      }
      if (closed) {
        field += quoted;
        i = j;
        fieldStart = false;
        continue;
      }
    }
    fieldStart = false;
    if (c == '\t') {
      row.push_back(std::move(field));
      field.clear();
      fieldStart = true;
      ++i;
    } else if (c == '\n' || c == '\r') {
      endRow();
      fieldStart = true;
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      if (i == text.size()) return out;
    } else {
      field += c;
      ++i;
    }
  }
  endRow();
  return out;
}

namespace {

// A database column of the page, by grid position.
struct GridColumn {
  size_t group = 0;  // table position in the sheet
  size_t index = 0;  // column position in its group
  const Column* col = nullptr;
};

// The text stored for extra column position `i`, sheet row `j`, as this
// request read the sheet; empty where none is.
std::string storedFormula(const Sheet& sheet, int64_t i, int64_t j) {
  auto at = std::ranges::find_if(sheet.storedCells,
                                 [&](const StoredCell& c) { return c.i == i && c.j == j; });
  return at == sheet.storedCells.end() ? std::string() : at->formula;
}

std::string cellName(int64_t row, const std::string& column) {
  return "row " + std::to_string(row + 1) + ", " + column;
}

}  // namespace

std::expected<void, PasteRefusal> pasteBlock(Sheet& sheet, int64_t limit, int64_t offset,
                                             int64_t row, int64_t col, const Block& block,
                                             const std::optional<Block>& expected) {
  auto refuse = [](std::string message) {
    return std::unexpected(PasteRefusal{std::move(message), {}});
  };
  if (block.empty()) return refuse("There is nothing to paste");
  if (row < 0 || col < 0) return refuse("The cell to paste into is not on the page");

  std::vector<std::vector<Column>> cols;
  if (auto loaded = loadRows(sheet, limit, offset, &cols); !loaded) return refuse(loaded.error());
  std::vector<GridColumn> grid;
  for (size_t k = 0; k < cols.size() && k < sheet.tableNames.size(); ++k) {
    for (size_t l = 0; l < cols[k].size(); ++l) grid.push_back({k, l, &cols[k][l]});
  }
  const auto dbCols = static_cast<int64_t>(grid.size());
  const auto allCols = dbCols + static_cast<int64_t>(sheet.extraCols.size());

  size_t width = 0;
  for (const auto& r : block) width = std::max(width, r.size());
  const auto height = static_cast<int64_t>(block.size());
  if (row + height > sheet.rowCount || col + static_cast<int64_t>(width) > allCols) {
    return refuse("The block of " + std::to_string(height) + " rows and " + std::to_string(width) +
                  " columns does not fit: from row " + std::to_string(row + 1) +
                  " the page shows " + std::to_string(std::max<int64_t>(0, sheet.rowCount - row)) +
                  " rows and " + std::to_string(std::max<int64_t>(0, allCols - col)) +
                  " columns. Nothing was pasted; show more rows or paste into a cell further up "
                  "or left.");
  }

  auto cellAt = [&](const GridColumn& g, int64_t r) -> const Cell* {
    if (g.group >= sheet.cells.size() || g.index >= sheet.cells[g.group].size()) return nullptr;
    const auto& cells = sheet.cells[g.group][g.index];
    return static_cast<size_t>(r) < cells.size() ? &cells[r] : nullptr;
  };

  std::vector<CellWrite> writes;
  std::vector<std::string> names;  // of each write, for the refusal
  std::vector<ExtraCellText> extras;
  std::vector<std::string> extraNames;  // of each extra cell, for the refusal
  for (int64_t i = 0; i < height; ++i) {
    const int64_t r = row + i;
    for (size_t f = 0; f < block[i].size(); ++f) {
      const int64_t c = col + static_cast<int64_t>(f);
      const std::string& text = block[i][f];
      if (c >= dbCols) {
        // Extra cells are addressed by their row in the whole sheet.
        const int64_t j = sheet.firstRow + r;
        if (expected && static_cast<size_t>(i) < expected->size() && f < (*expected)[i].size()) {
          const std::string stored = storedFormula(sheet, c - dbCols, j);
          if (stored != (*expected)[i][f]) {
            return refuse(cellName(r, sheet.extraCols[c - dbCols].name) +
                          ": its formula was changed by someone else since (it is now " +
                          (stored.empty() ? std::string("empty") : "\"" + stored + "\"") +
                          "). Nothing was pasted.");
          }
        }
        extras.push_back({sheet.extraCols[c - dbCols].id, j, text});
        extraNames.push_back(cellName(r, sheet.extraCols[c - dbCols].name));
        continue;
      }
      const GridColumn& g = grid[c];
      const Cell* now = cellAt(g, r);
      const std::optional<std::string> value = typedValue(text);
      const std::optional<std::string> shown =
          now && now->notNull ? std::optional<std::string>(now->value) : std::nullopt;
      std::optional<std::optional<std::string>> want;
      if (expected) {
        if (static_cast<size_t>(i) < expected->size() && f < (*expected)[i].size()) {
          want = typedValue((*expected)[i][f]);
        }
      }
      // A preview equal to the pasted text still stands for another value.
      const bool whole = !now || !now->preview;
      if (!want && value == shown && whole) continue;
      if (!g.col->readOnly.empty()) {
        return refuse(cellName(r, g.col->name) + ": " + sheet.tableNames[g.group] +
                      " is read-only here (" + g.col->readOnly + ")");
      }
      if (g.col->isPrimaryKey) {
        if (value == shown) continue;
        return refuse(cellName(r, g.col->name) + ": " + g.col->name +
                      " is a key column and cannot be pasted into");
      }
      const std::string& tableName = sheet.tableNames[g.group];
      // An alias's rows are its table's rows.
      CellWrite w{instanceTable(sheet, g.group), g.col->name, value, {}, want, std::nullopt};
      for (size_t l = 0; l < cols[g.group].size(); ++l) {
        const Column& key = cols[g.group][l];
        if (!key.isPrimaryKey) continue;
        const Cell* k = cellAt({g.group, l, &key}, r);
        if (!k || !k->notNull) {
          return refuse(cellName(r, g.col->name) + ": this row has no " + tableName +
                        " row to write into");
        }
        w.keys[key.name] = k->value;
      }
      writes.push_back(std::move(w));
      names.push_back(cellName(r, g.col->name));
    }
  }

  // The formulas are evaluated before anything is written, as typed
  // into their cells: one that would be refused there refuses the block.
  if (auto checked = checkExtraCells(sheet, extras); !checked) {
    return refuse(extraNames[checked.error().index] + ": " + checked.error().message +
                  ". Nothing was pasted.");
  }
  db::Tx tx;
  auto done = writeCells(writes, tx);
  if (done) {
    if (auto stored = storeExtraCells(tx, extras); !stored) return refuse(stored.error());
    done = commitWrites(tx);
  }
  if (!done) {
    const WriteRefusal& e = done.error();
    std::string where = e.index && *e.index < names.size() ? names[*e.index] + ": " : "";
    logDebug("paste refused at {}{}", where, e.database);
    return std::unexpected(PasteRefusal{where + e.plain + ". Nothing was pasted.", e.database});
  }
  return {};
}

}  // namespace dbsheet
