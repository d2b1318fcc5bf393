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

// The operations below refuse a column that is not (any longer) the
// sheet's, or a row outside the loaded page, with a message, changing
// nothing.
std::expected<void, std::string> renameCol(int64_t sheetId, int64_t colId, const std::string& name);
std::expected<void, std::string> deleteColumn(int64_t sheetId, int64_t colId);
// REQUIRES: the sheet's rows are loaded (loadRows).
std::expected<SheetCell, std::string> setCell(Sheet& sheet, int64_t colId, int64_t j,
                                              const std::string& formula);
std::expected<void, std::string> fillColumnDown(Sheet& sheet, int64_t colId, int64_t j,
                                                const std::string& formula);

// Spreadsheet column letters: 1 gives A, 26 Z, 27 AA.
std::string defaultColumnName(int64_t n);

}  // namespace dbsheet
