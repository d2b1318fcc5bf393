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

namespace dbsheet::formula::internal {

// Limits that keep evaluation bounded whatever the formula text or the cell
// values it reads (an aggregate condition can evaluate cell texts as
// formulas, which can themselves hold aggregates).
// Deep enough for any formula a cell can store (255 characters: 253 nested
// minus signs), shallow enough for the stack of any request thread.
inline constexpr int kMaxDepth = 300;
inline constexpr int64_t kMaxSteps = 2'000'000;

// Counts one nested evaluation in `context` for as long as it lives. ok()
// is false once the nesting or the total work of the outermost evaluation
// is too large; error() then says which.
class DepthGuard {
 public:
  explicit DepthGuard(EvalContext& context);
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  EvalContext& context_;
  std::string error_;
};

using Argument = std::vector<Token>;

// "wrong number of arguments for NAME", a #N/A.
Error wrongArgumentCount(std::string_view name);

// --- the built-in functions ---

// Dispatches on the upper-cased `name`; `arguments` are the token lists
// between the call's commas (one empty list for "()").
Result evalFunction(SheetData& sheet, std::string_view name, std::vector<Argument> arguments);

// SUM, MAX, MIN and PRODUCT: how each is folded locally, and the aggregate
// the sheet computes over a database column.
struct AssociativeFunc {
  AggregateKind kind;
  double (*localFunc)(double, double);
  double initialVal;
};
Result evalAssociativeFunc(SheetData& sheet, const AssociativeFunc& func,
                           std::vector<Argument> arguments);
Result evalAverage(SheetData& sheet, std::vector<Argument> arguments);
// COUNT (numbers) or COUNTA (values that are not empty), by upper-case
// name, as spreadsheets count: in a range COUNT counts only numbers, as an
// argument also a truth value or a text that reads as a number; COUNTA
// counts errors too. Over a database column the sheet counts the window's
// non-empty values, and COUNT takes only numeric columns.
Result evalCount(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments);
Result evalIf(SheetData& sheet, std::vector<Argument> arguments);
// One comparison (= <> < > <= >=) between two expressions, or else one
// expression whose value is a truth value, TRUE or FALSE in any case, or a
// number (true unless 0).
std::expected<bool, Error> evalLogicalExpression(SheetData& sheet, std::vector<Token> tokens);
Result evalRegexMatch(SheetData& sheet, std::vector<Argument> arguments);
// ROUND, ROUNDUP, ROUNDDOWN (number, optional digits), INT, ABS (number) and
// MOD (number, divisor), by upper-case name; evaluated here, on the values
// of the cells they name.
bool isMathFunction(std::string_view upper);
Result evalMath(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments);
// LEN (characters of the value's text), TRIM (blanks at the ends dropped,
// runs inside made one), CONCAT (the texts of all arguments), LOWER and
// UPPER (full Unicode case mapping), AND, OR, NOT (over conditions as IF
// takes them), IFERROR (the first argument, or the second when the first is
// an error) and TODAY (SheetData::currentDate, asked once per evaluation
// context), by upper-case name.
bool isScalarFunction(std::string_view upper);
Result evalScalar(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments);
// SUMIF, COUNTIF or AVERAGEIF (upper-case `name`).
Result evalAggIf(SheetData& sheet, std::string_view name, std::vector<Argument> arguments);

// --- shared by the functions ---

// Reduces tokens[lo, hi) in place as evalTokens reduces a whole list; `hi`
// follows the end of the window as it shrinks.
Result reduceWindow(SheetData& sheet, std::vector<Token>& tokens, size_t lo, size_t& hi);

// An argument made of exactly one reference token.
bool isRangeArgument(const Argument& arg);

struct ResolvedRange {
  std::string text;  // as written
  RangeRef range;
  ColumnPosition pos;
  bool isExtra() const { return pos.table < 0; }
};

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

// sheet.aggregate(query). Throws std::logic_error when the sheet has none.
std::expected<AggregateValues, Error> aggregate(SheetData& sheet, const AggregateQuery& query);

}  // namespace dbsheet::formula::internal
