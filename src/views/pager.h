// The page controls under the grid: first, previous and next page, the
// rows shown, the size of the sheet (estimated, exact on request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sheets/sheet.h"

namespace dbsheet::views {

// A tfoot (id "pager") for the grid of `sheet` as loaded at `limit` rows a
// page from sheet.firstRow; its data-offset and data-limit are what the
// page sends with every later request. `exact`, else `estimate` (the
// planner's guess), is the number of the sheet's rows, used only when the
// loaded page does not tell it. `numCols` is the width of the grid, for the
// cell's colspan. "Count exactly" asks for the pager again with the exact
// number (GET /count, the answer replacing this tfoot); `countNote`, when
// given, says why a count did not end and stands in for the button.
void pager(std::string& out, const Sheet& sheet, int64_t limit, int64_t numCols,
           std::optional<int64_t> estimate, std::optional<int64_t> exact = std::nullopt,
           std::string_view countNote = {});

// "16,044": thousands separated by commas.
std::string groupedNumber(int64_t n);

// The planner's guess as a person would say it: two significant digits
// past 100 ("about 16,000").
std::string aboutNumber(int64_t n);

}  // namespace dbsheet::views
