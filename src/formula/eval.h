// Evaluation of formula tokens in the context of one sheet.
//
// Errors a user causes (a bad reference, an unknown function, a wrong
// argument, a division by zero) are returned as Error values: the code a
// spreadsheet shows in the cell and the message in plain words that the
// cell gives on hover. Aggregates over database columns are asked of the
// sheet (SheetData::aggregate), which computes them where the rows are;
// its database errors are exceptions and propagate unchanged. A SUM, MAX or
// MIN over a window without values counts as no values (SUM 0; MAX and MIN
// of nothing at all are 0).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "formula/token.h"

namespace dbsheet::formula {

// The spreadsheet error codes a cell shows as its value.
inline constexpr const char* kDivisionByZero = "#DIV/0!";
inline constexpr const char* kValueError = "#VALUE!";  // a wrong type of argument
inline constexpr const char* kNameError = "#NAME?";    // an unknown function
inline constexpr const char* kRefError = "#REF!";      // a missing column, table or row
inline constexpr const char* kNumError = "#NUM!";      // a number out of range
inline constexpr const char* kNotAvailable = "#N/A";   // a wrong number of arguments
inline constexpr const char* kParseError = "#ERROR!";  // a formula that does not parse

// A user's error: what the cell shows and why. Built from a message alone it
// is a #VALUE!, the code of most wrong arguments; the other codes are named
// where they arise. A formula reading a cell that shows an error fails with
// that cell's error, as in a spreadsheet.
struct Error {
  std::string code;
  std::string message;  // plain words, without the code
  Error(std::string m, std::string c = kValueError) : code(std::move(c)), message(std::move(m)) {}
  Error(const char* m) : Error(std::string(m)) {}
  bool operator==(const Error&) const = default;
};

using Result = std::expected<Token, Error>;

struct ColumnPosition {
  int table = 0;   // index into tableNames, or -1 for an extra column
  int column = 0;  // index into orderedCols[table], or into *extraCols
  bool operator==(const ColumnPosition&) const = default;
};

// What an aggregate over a database column computes.
enum class AggregateKind {
  kSum,
  kMax,
  kMin,
  kProduct,
  kSumAndCount,   // the sum, and the count of non-empty values (AVERAGE)
  kCountValues,   // non-empty values (COUNTA)
  kCountNumbers,  // non-empty values of a numeric column; 0 for any other (COUNT)
  kSumIf,         // sum and count of the rows that meet the condition
  kCountIf,       // count of the rows that meet the condition
};

// One aggregate the evaluator asks of its sheet: `kind` over database
// column `column`, rows first..last of the sheet (from 1, in the sheet's
// order, as written in the range; first > last is passed on as it is).
// Positions are as tableAndColIndex gives them, for database columns only.
// kSumIf and kCountIf take only the rows whose `conditionColumn` meets
// `condition`, a criterion as SUMIF writes it (">5", "LIKE 'r%'").
struct AggregateQuery {
  AggregateKind kind = AggregateKind::kSum;
  ColumnPosition column;
  std::string columnName;  // as the formula names it: "qty", "orders.qty"
  int64_t first = 0;
  int64_t last = 0;
  // kSumIf and kCountIf only:
  ColumnPosition conditionColumn;
  std::string conditionColumnName;  // as the formula names it
  std::string condition;
  bool operator==(const AggregateQuery&) const = default;
};

struct AggregateValues {
  std::optional<double> value;  // nullopt: the window holds no values
  int64_t count = 0;            // kinds that count
};

// The state of the evaluations run against one SheetData, one at a time:
// what bounds their nesting and work, and what is read once per context.
struct EvalContext {
  int depth = 0;                     // evaluations open now
  int64_t steps = 0;                 // reductions since the outermost one began
  std::optional<std::string> today;  // TODAY's value, once read
};

// What evaluation needs of a sheet. The caller owns everything pointed to;
// the pointers must stay valid for the duration of each call.
//
// Row n of a reference means row n of the whole sheet in its order, on
// whatever page it is read: `cells` holds the rows firstRow .. firstRow +
// rowCount - 1, rows elsewhere come from cellOutsidePage, and an aggregate
// over a window of rows comes from `aggregate`.
struct SheetData {
  // Instance names, base table first: a table's full name, or an alias
  // ("employee~reports_to") for a table met again (sheets/instances.h).
  std::vector<std::string> tableNames;
  // The full name of the table behind each alias of tableNames, by alias.
  std::map<std::string, std::string> aliasTables;
  std::vector<std::vector<Column>> orderedCols;   // visible columns per table, display order
  const CellGrid* cells = nullptr;                // [table][col][row]; null when nothing is loaded
  int64_t firstRow = 0;                           // sheet row (from 0) of the first loaded row
  int64_t rowCount = 0;                           // rows loaded into `cells`
  std::vector<SheetColumn>* extraCols = nullptr;  // evaluation reads these; may be null
  // The cell at sheet row `row` (from 0) of database column `column` of
  // table `table` (positions as in orderedCols), for rows not in `cells`;
  // nullopt when the sheet has no such row. Unset: such rows do not exist.
  // Database errors throw.
  std::function<std::optional<Cell>(size_t table, size_t column, int64_t row)> cellOutsidePage;
  // Called before extra cell `row` of extra column `column` is read, so that
  // a cell not evaluated yet can be; false when the cell is to be read as
  // empty (it is evaluated after the one asking). May be unset.
  std::function<bool(size_t column, size_t row)> prepareExtraCell;
  // An aggregate over a database column. A criterion the sheet cannot
  // apply is an Error; database errors throw. Unset: evaluation throws
  // std::logic_error when it needs one.
  std::function<std::expected<AggregateValues, Error>(const AggregateQuery&)> aggregate;
  // TODAY's date as YYYY-MM-DD text. Unset: as for `aggregate`.
  std::function<std::string()> currentDate;
  EvalContext context;
};

// Reduces `tokens` to one value token: parenthesis groups first (anywhere,
// function arguments included), then function calls, then * and / from the
// left, then + and - from the left; a leading "-" negates all the rest.
Result evalTokens(SheetData& sheet, std::vector<Token> tokens);

// The value of one operand: literals are themselves, a reference (subtype
// "Range") reads one cell. A reference beyond an extra column's cells is the
// empty token (all fields empty), without error.
Result evalToken(SheetData& sheet, const Token& token);

// One of + - * / applied to the numbers of the two operands (non-numeric
// values count as 0). `pair` holds the left and the right operand tokens.
Result infixOperator(SheetData& sheet, std::string_view op, const std::pair<Token, Token>& pair);

// Resolves col, table.col (schema "public"), alias.col (the instance of a
// table met again, named by its alias) or schema.table.col. A single name is
// looked for among the database columns in table order first (so the first
// instance of a repeated table wins), then among the extra columns; the two-
// and three-part forms find database columns only. Names compare exactly.
// Errors are #REF!.
std::expected<ColumnPosition, Error> tableAndColIndex(const SheetData& sheet,
                                                      std::string_view name);

// evalTokens(tokens) as a cell showing it, `formula` kept as the cell's
// formula: value is the value's text and notNull is true when that text is
// not empty. A failing formula still makes a cell: its value is the error's
// code (notNull) and its error the error's message.
SheetCell evalTokensToCell(SheetData& sheet, std::string_view formula,
                           const std::vector<Token>& tokens);

// evalTokensToCell(formula, parseFormula(formula)).
SheetCell evalFormula(SheetData& sheet, std::string_view formula);

}  // namespace dbsheet::formula
