// The order of a sheet's rows. Every statement that numbers rows (the grid's
// page, a formula's window of rows, an export) takes its ORDER BY from here,
// so row n means the same row to all of them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sheets/sheet.h"
#include "sql/builder.h"

namespace dbsheet {

struct SheetOrder {
  std::vector<sql::SafeSQL> clauses;  // the ORDER BY expressions, in order
  // Some table of the sheet has no primary key, so its rows are told apart
  // by where PostgreSQL stores them: an UPDATE moves a row there, and with
  // it its place among equal rows.
  bool byStorage = false;
  // Some view of the sheet has no key of its own to order its rows by.
  bool viewWithoutKey = false;
};

// The user's sorts first (visible columns with a sort, in table order, then
// column order; NULL after the values, going up or down), then the primary-key columns of each
// table of the sheet (base table first, key columns in their table's order); a table without a
// primary key adds the columns of a unique index over NOT NULL columns, or
// else its physical position (tableoid, ctid). Together these
// name each row of the sheet's SELECT once, so every load lists the rows in
// the same places. `cols` is orderedCols(sheet).
// Database errors throw (a table without a primary key costs one catalog
// query).
// REQUIRES: loadJoins(sheet) ran (the tables' constraints are loaded).
std::expected<SheetOrder, std::string> sheetOrder(const Sheet& sheet,
                                                  const std::vector<std::vector<Column>>& cols);

}  // namespace dbsheet
