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

// A stored cell text: column position i, row j.
struct StoredCell {
  int64_t i = 0;
  int64_t j = 0;
  std::string formula;
};

// Takes the sheet's extra columns (id and name, in position order) and cell
// texts (ordered by i, then j) as the caller read them from the database,
// evaluates the cells against the rows just loaded, and stores the sheet in
// SheetMap. `orderedCols`, when given, must be OrderedCols(sheet); it saves
// computing them again.
void loadExtraCols(Sheet& sheet, std::vector<SheetColumn> cols,
                   const std::vector<StoredCell>& cells,
                   const std::vector<std::vector<Column>>* orderedCols = nullptr);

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
