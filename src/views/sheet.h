// The sheet grid and the new-row form: fragments swapped into the page's
// #table element.
//
// sheetTable() writes the whole grid (a thead and a tbody); the other
// components are the pieces it is made of, which handlers also send alone to
// replace one cell (tableCell, extraCell) or to insert the new-row form
// (newRow). All of them only append to `out` and read their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "sheets/sheet.h"

namespace dbsheet::views {

// The grid: a header row of table names (plus "spreadsheet" over the extra
// columns), a row of column headers (each failed filter with its message
// from sheet.filterErrors), the load error row when `loadingErr` is set (with
// sheet.loadErrorDetail in a <details> when there is one), then
// sheet.rowCount body rows. A body row's database cell is its value in a
// span and nothing else (class "is-null" for NULL, "preview" for a preview,
// and a key cell also holds the row's hidden "pk-<table> <column>" field):
// the page makes a cell's control (what tableCell writes) when the user
// reaches the cell, from its header and row. After the body comes the grid's
// own style sheet, when it needs one: number columns (by data type) align
// right and key columns that open the new-row form read as links.
// `cols` holds the visible columns grouped by table, one group per entry of
// sheet.tableNames; sheet.cells[k][l][r] is the cell of cols[k][l] in row r.
// `numCols` counts the columns of `cols`; the error row spans that many.
// Input of the wrong shape never reads out of range: a group without a table
// name is skipped, and a missing cell is written as a NULL cell.
void sheetTable(std::string& out, const Sheet& sheet, const std::vector<std::vector<Column>>& cols,
                int64_t numCols, const std::optional<std::string>& loadingErr);

// The header cell of a database column: a click steps the sort of the column
// (off -> descending -> ascending -> off), Shift-click hides it, and the
// filter menu edits pref.filter. A non-empty `filterError` (why the filter
// failed the load) shows under the filter field, the menu kept open. The
// header names the column the cells under it belong to (data-table,
// data-col, and data-read-only when col.readOnly is set).
void colHeader(std::string& out, std::string_view tableName, const Column& col, const Pref& pref,
               std::string_view filterError = {});

// The arrow of a sorted column.
void sortIcon(std::string& out, bool ascending);

// The header cell of the extra column with id `id`: its name field renames
// it, its delete button deletes it, once confirmed.
void extraColHeader(std::string& out, int64_t id, std::string_view name);

// The control inside a database cell of row `row`. A key column gets a div
// that opens the new-row form under its row; any other column gets a field
// that posts its new value. `err` marks the field as failed ("is-danger");
// it still shows cell.value. A read-only column (col.readOnly) gets its
// value as text, and the grid's header names the reason beside the table.
void tableCell(std::string& out, std::string_view tableName, const Column& col, int64_t row,
               const Cell& cell, const std::optional<std::string>& err);

// A whole extra-column cell (td included) of column `colId`, row `j`: the hidden
// formula field, the value (for a failed formula its error code, with the
// error's words as the value's title), and the hidden error span the
// formula field's 400 answers replace. Ctrl-click fills the formula down
// the column.
void extraCell(std::string& out, int64_t colId, int64_t j, const SheetCell& cell);

// The new-row form: a row of cells, one per column of `cols`, and a row with
// the "Add" and "Cancel" buttons. `tableNames` names the groups of `cols`.
// The columns of the group named `tableName` show `cells` (one per column of
// that group) as text when `cells` is non-empty; a read-only column gets an
// empty cell; every other column is a field named "column-<table> <column>",
// dressed by the column's type (a checkbox with a hidden field for a
// boolean, date and time fields, a select of an enum's labels) and marked
// "required" when a row needs its value, "default" when the database fills
// it in. A column named in `filledByJoins` ("<table> <column>") takes the
// key of the row it refers to, so it is never marked required. "Add" also
// sends the key fields of `tableName` in grid row `rowIndex`.
void newRow(std::string& out, const std::vector<std::string>& tableNames,
            std::string_view tableName, const std::vector<std::vector<Column>>& cols,
            int64_t numCols, const std::vector<Cell>& cells, int64_t rowIndex,
            const std::set<std::string>& filledByJoins = {});

}  // namespace dbsheet::views
