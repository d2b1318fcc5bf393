// Extra columns: a sheet's own formula columns. Only the texts users type
// are stored (gridmeta.sheetcols, gridmeta.sheetcells); values are computed
// at every row load and whenever a cell is set.
//
// A column is addressed by its id (gridmeta.sheetcols.id), which never
// changes; its position is where it shows. Changes that move positions
// (add, delete) lock the sheet's row first and raise its version, so they
// run one at a time per sheet in any number of processes, positions stay
// 0..n-1, and a page read before them can be told it is stale.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet::db {
class Tx;
}

namespace dbsheet {

// Evaluates the sheet's stored cell texts (sheet.storedCells, as readSheet
// read them) against the rows just loaded into sheet.extraCols[..].cells.
// `laidOutCols`, when given, must be orderedCols(sheet); it saves computing
// them again.
void loadExtraCols(Sheet& sheet, const std::vector<std::vector<Column>>* laidOutCols = nullptr);

// Adds a column at the end (an empty name gets the next default name).
// False when the sheet is gone.
bool addColumn(int64_t sheetId, const std::string& name);

// The id of the column at position `i` of the sheet as read, or an error
// for a position outside it.
std::expected<int64_t, std::string> columnAt(const Sheet& sheet, int64_t i);

// One extra cell's text as a page sends it: its column by id, its row in
// the whole sheet (from 0).
struct ExtraCellText {
  int64_t colId = 0;
  int64_t j = 0;
  std::string text;
};

struct CellRefusal {
  size_t index = 0;  // of the cell refused
  std::string message;
};

// Evaluates `cells` as they would be stored (each sees the others, and the
// sheet's stored cells see them) and returns their values in order. The
// first cell whose column is gone, whose text is too long for the
// metadata (255 characters) or whose formula fails is refused: a failing
// formula is refused in the engine's words, a division by zero is a value.
// Changes sheet.storedCells and sheet.extraCols to the state evaluated.
// REQUIRES: the sheet's rows are loaded (loadRows).
std::expected<std::vector<SheetCell>, CellRefusal> checkExtraCells(
    Sheet& sheet, const std::vector<ExtraCellText>& cells);
// Stores `cells` in `tx` (the last text of a cell named twice wins);
// kChangedMeanwhile when a column was deleted meanwhile.
std::expected<void, std::string> storeExtraCells(db::Tx& tx,
                                                 const std::vector<ExtraCellText>& cells);

// The operations below refuse a column that is not (any longer) the
// sheet's, or a row outside the loaded page, with a message, changing
// nothing.
std::expected<void, std::string> renameCol(int64_t sheetId, int64_t colId, const std::string& name);
std::expected<void, std::string> deleteColumn(int64_t sheetId, int64_t colId);
// REQUIRES: the sheet's rows are loaded (loadRows).
std::expected<SheetCell, std::string> setCell(Sheet& sheet, int64_t colId, int64_t j,
                                              const std::string& formula);
// Stores `formula`, its references moved down one row at a time, in every
// cell from row j to the end of the page, or in none (a shifted text too
// long is refused naming its row). Formulas are not evaluated: a cell
// whose formula fails shows its error.
std::expected<void, std::string> fillColumnDown(Sheet& sheet, int64_t colId, int64_t j,
                                                const std::string& formula);

// Spreadsheet column letters: 1 gives A, 26 Z, 27 AA.
std::string defaultColumnName(int64_t n);

}  // namespace dbsheet
