// Helpers shared by the evaluator's source files; not part of the formula
// library's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/eval.h"
#include "formula/formula.h"
#include "sql/builder.h"

namespace dbsheet::formula::internal {

// Limits that keep evaluation bounded whatever the formula text or the cell
// values it reads (an aggregate condition can evaluate cell texts as
// formulas, which can themselves hold aggregates).
// Deep enough for any formula a cell can store (255 characters: 253 nested
// minus signs), shallow enough for the stack of any request thread.
inline constexpr int kMaxDepth = 300;
inline constexpr int64_t kMaxSteps = 2'000'000;

// Counts one nested evaluation for as long as it lives. ok() is false once
// the nesting or the total work of the outermost evaluation is too large;
// error() then says which.
class DepthGuard {
 public:
  DepthGuard();
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Reduces tokens[lo, hi) in place as evalTokens reduces a whole list; `hi`
// follows the end of the window as it shrinks.
Result reduceWindow(SheetData& sheet, std::vector<Token>& tokens, size_t lo, size_t& hi);

// An argument made of exactly one reference token.
bool isRangeArgument(const Argument& arg);

struct ResolvedRange {
  std::string text;  // as written
  RangeRef range;
  ColumnPosition pos;
  // The column's name in pushed-down SQL: as written, except in a sheet
  // with a repeated table, where a name as written could mean either
  // instance and the full "<instance>.<column>" is used.
  std::string sqlColumn;
  bool isExtra() const { return pos.table < 0; }
};

// The FROM list of pushed-down statements over the tables at `positions`
// of the sheet (every table when empty), aliases with their tables.
std::vector<sql::FromTable> fromTables(const SheetData& sheet,
                                       const std::vector<size_t>& positions = {});

// parseRange of the reference, then tableAndColIndex of its column. Errors
// are #REF!.
std::expected<ResolvedRange, Error> resolveRange(const SheetData& sheet,
                                                 std::string_view reference);

// The extra column of a resolved range.
const SheetColumn& extraColumn(const SheetData& sheet, const ResolvedRange& r);

// Row positions (from 0) [begin, end) of rows first..last (from 1) that
// exist in a column of `size` cells; empty when none do.
struct RowWindow {
  size_t begin = 0;
  size_t end = 0;
};
RowWindow existingRows(int64_t first, int64_t last, size_t size);

// $1 and $2 of a pushed-down window over rows first..last: count
// last - first + 1 (held at the 64-bit maximum, never wrapped; negative when
// first > last + 1, which the database rejects) and offset first - 1.
struct CountAndOffset {
  int64_t count = 0;
  int64_t offset = 0;
};
CountAndOffset windowParams(int64_t first, int64_t last);

// Logs "Executing ..." and runs `statement` through sheet.queryOneRow.
// Throws when the sheet has no query callback or the query returns fewer
// than `columns` values.
std::vector<std::optional<std::string>> runPushedDown(SheetData& sheet,
                                                      const std::string& statement,
                                                      CountAndOffset params, size_t columns);

// A number the database returned. NULL, or text that is no number, ends the
// request: std::runtime_error naming `what`.
double databaseNumber(const std::optional<std::string>& value, std::string_view what);

}  // namespace dbsheet::formula::internal
