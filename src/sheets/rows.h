// Loading a page of a sheet's rows: one SELECT over the base table and its
// LEFT JOINs, with the sheet's filters and orderings, LIMIT and OFFSET.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

// Walks the joins, reads the rows offset .. offset + limit - 1 of the sheet
// in sheetOrder into sheet.cells (sheet.firstRow = offset; sheet.morePages
// says whether a row follows them), then evaluates the extra
// columns' stored texts (sheet as readSheet made it) against them. Builder
// and query errors are returned; catalog errors throw. A SELECT that names
// a column or table dropped meanwhile has the catalog read again and runs
// once more.
// When `laidOutCols` is given it receives the columns the load laid the cells
// out by (orderedCols of the refreshed sheet), whether or not it succeeds.
std::expected<void, std::string> loadRows(Sheet& sheet, int64_t limit, int64_t offset,
                                          std::vector<std::vector<Column>>* laidOutCols = nullptr);

// The sheet row (from 0) showing the base table's row stored at `tableoid`
// and `ctid`, in the order and with the filters of the sheet's last load;
// nullopt when the filters leave it out or it is not there. Reads rows up
// to it (as a count would), so it is for a row just added, not for every
// load. Database errors throw.
// REQUIRES: loadRows(sheet, ...) succeeded.
std::optional<int64_t> rowNumberOf(const Sheet& sheet, const std::string& tableoid,
                                   const std::string& ctid);

}  // namespace dbsheet
