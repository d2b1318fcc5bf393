// Extra columns: a sheet's own formula columns. Only the texts users type
// are stored (gridmeta.sheetcols, gridmeta.sheetcells); values are computed
// at every row load and whenever a cell is set.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

// Reads the sheet's extra columns and cells, evaluates the cells against the
// rows just loaded, and stores the sheet in SheetMap. Throws on database errors.
// `orderedCols`, when given, must be OrderedCols(sheet); it saves computing
// them again.
void loadExtraCols(Sheet& sheet, const std::vector<std::vector<Column>>* orderedCols = nullptr);

// Adds a column (an empty name gets the next default name) and saves it.
void AddColumn(Sheet& sheet, const std::string& name);
// The positional operations refuse a position outside the sheet's extra
// columns (or a column's cells) with an error message, changing nothing.
std::expected<void, std::string> RenameCol(Sheet& sheet, int64_t i, const std::string& name);
std::expected<void, std::string> DeleteColumn(Sheet& sheet, int64_t i);
std::expected<SheetCell, std::string> SetCell(Sheet& sheet, int64_t i, int64_t j,
                                              const std::string& formula);
std::expected<void, std::string> FillColumnDown(Sheet& sheet, int64_t i, int64_t j,
                                                const std::string& formula);

// Spreadsheet column letters: 1 gives A, 26 Z, 27 AA.
std::string defaultColumnName(int64_t n);

}  // namespace dbsheet
