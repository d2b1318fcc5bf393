// How many rows a sheet has: the planner's estimate, which costs no scan,
// and the exact count, which may, so it is bounded in time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sheets/sheet.h"

namespace dbsheet {

// The planner's estimate of the rows of the sheet's SELECT as loaded last
// (sheet.rowsStatement): pg_class.reltuples of the base table when no
// filter or join changes the number, else the estimated rows of EXPLAIN.
// Nullopt when nothing was loaded or the planner knows nothing. Database
// errors throw.
std::optional<int64_t> estimateRows(const Sheet& sheet);

// How long an exact count asked for may run before it is given up.
inline constexpr int kCountSeconds = 5;
// How long a grid load may spend counting a sheet the planner thinks small
// (kSmallSheet rows or fewer): the planner's guess for a table never
// analyzed can be far off ("about 130" for 12 rows), a count of a small
// one costs next to nothing, and one that is not small after all is given
// up quickly.
inline constexpr int kQuickCountMilliseconds = 100;
inline constexpr int64_t kSmallSheet = 10'000;

// The exact number of rows of the sheet's SELECT as loaded last, or the
// message for the user when counting took longer than `milliseconds` (the
// statement is cancelled by statement_timeout, so a huge table holds no
// worker). Other database errors throw.
// REQUIRES: loadRows succeeded on `sheet`.
std::expected<int64_t, std::string> countRows(const Sheet& sheet,
                                              int milliseconds = kCountSeconds * 1000);

}  // namespace dbsheet
