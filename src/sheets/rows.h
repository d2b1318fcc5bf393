// Loading a page of a sheet's rows: one SELECT over the base table and its
// LEFT JOINs, with the sheet's filters and orderings, LIMIT and OFFSET.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

// Refreshes joins and preferences, reads the rows into sheet.cells, then
// loads and evaluates the extra columns and stores the sheet in SheetMap.
// Builder and query errors are returned; catalog and metadata errors throw.
// When `orderedCols` is given it receives the columns the load laid the cells
// out by (OrderedCols of the refreshed sheet), whether or not it succeeds.
std::expected<void, std::string> LoadRows(
    Sheet& sheet, int64_t limit, int64_t offset,
    std::vector<std::vector<Column>>* orderedCols = nullptr);

}  // namespace dbsheet
