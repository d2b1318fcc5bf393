// Evaluation of formulas in the context of one sheet.
//
// Errors a user causes (a bad reference, an unknown function, a wrong
// argument, a division by zero, a criterion the database cannot apply) are
// returned as Error values: the code a spreadsheet shows in the cell and
// the message in plain words that the cell gives on hover. Aggregates over
// database columns are asked of the sheet (SheetData::aggregate), which
// computes them where the rows are; failures of the database itself are
// exceptions and propagate unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "formula/criteria.h"
#include "formula/token.h"
#include "formula/value.h"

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

using Result = std::expected<Value, Error>;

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
  kSumAndCount,   // the sum, and the count of the numbers summed (AVERAGE)
  kCountValues,   // non-empty values (COUNTA)
  kCountNumbers,  // numbers (and dates): COUNT
  kSumIf,         // sum and count of the numbers on the rows that meet the criterion
  kCountIf,       // count of the rows that meet the criterion
};

// One aggregate the evaluator asks of its sheet: `kind` over database
// column `column`, rows first..last of the sheet (from 1, in the sheet's
// order, its filters applied: the rows the grid shows as first..last;
// first <= last, first >= 1, last kOpenEnd for a whole column). kSumIf and
// kCountIf take, among those rows, the ones whose `conditionColumn` meets
// `criterion`.
struct AggregateQuery {
  AggregateKind kind = AggregateKind::kSum;
  ColumnPosition column;
  int64_t first = 1;
  int64_t last = 1;
  // kSumIf and kCountIf only:
  ColumnPosition conditionColumn;
  Criterion criterion;
  bool operator==(const AggregateQuery&) const = default;
};

struct AggregateValues {
  std::optional<double> value;  // nullopt: the window holds no values
  int64_t count = 0;            // kinds that count
  bool dates = false;           // the values are day numbers of a date column
};

// The state of the evaluations run against one SheetData, one at a time:
// what bounds their nesting and work, and what is read once per context.
struct EvalContext {
  int depth = 0;                     // evaluations open now
  int64_t steps = 0;                 // steps since the outermost one began
  std::optional<std::string> today;  // TODAY's value, once read
  // Column names already looked up, as written.
  std::unordered_map<std::string, std::expected<ColumnPosition, Error>> columns;
};

// What evaluation needs of a sheet. The caller owns everything pointed to;
// the pointers must stay valid for the duration of each call.
//
// Row n of a reference means row n of the whole sheet in its order, on
// whatever page it is read: `cells` holds the rows firstRow .. firstRow +
// rowCount - 1 of the first columns of each table, rows elsewhere and the
// other columns come from cellOutsidePage, and an aggregate over a window
// of rows comes from `aggregate`.
struct SheetData {
  // Instance names, base table first: a table's full name, or an alias
  // ("employee~reports_to") for a table met again (sheets/instances.h).
  std::vector<std::string> tableNames;
  // The full name of the table behind each alias of tableNames, by alias.
  std::map<std::string, std::string> aliasTables;
  // Every column per table that formulas can read: the visible ones in
  // display order (as `cells` holds them), then the hidden ones.
  std::vector<std::vector<Column>> orderedCols;
  const CellGrid* cells = nullptr;                // [table][col][row]; null when nothing is loaded
  int64_t firstRow = 0;                           // sheet row (from 0) of the first loaded row
  int64_t rowCount = 0;                           // rows loaded into `cells`
  std::vector<SheetColumn>* extraCols = nullptr;  // evaluation reads these; may be null
  // The cell at sheet row `row` (from 0) of database column `column` of
  // table `table` (positions as in orderedCols), for cells not in `cells`;
  // nullopt when the sheet has no such row. Unset: such cells do not exist.
  // Database errors throw.
  std::function<std::optional<Cell>(size_t table, size_t column, int64_t row)> cellOutsidePage;
  // Called before extra cells [begin, end) of extra column `column` are
  // read, so that cells not evaluated yet can be (it may throw to have the
  // evaluation started again once they are); false when one of them is
  // waiting for the value being computed: a circular reference. May be
  // unset.
  std::function<bool(size_t column, size_t begin, size_t end)> prepareExtraCells;
  // An aggregate over a database column. A criterion or column the
  // database cannot apply is an Error; failures of the database throw.
  // Unset: evaluation throws std::logic_error when it needs one.
  std::function<std::expected<AggregateValues, Error>(const AggregateQuery&)> aggregate;
  // TODAY's date as YYYY-MM-DD text. Unset: as for `aggregate`.
  std::function<std::string()> currentDate;
  EvalContext context;
};

// A formula text made ready to evaluate: its tokens, and the expression
// they form (or why they form none).
struct ParsedFormula;

// parseFormula and the expression, for `text` (a formula or a plain value).
std::shared_ptr<const ParsedFormula> compile(std::string_view text);
// compile(text), remembered by text across calls and threads (a bounded
// cache: every row load compiles the same stored texts again).
std::shared_ptr<const ParsedFormula> compileShared(std::string_view text);
// The tokens a formula was compiled from.
const std::vector<Token>& tokensOf(const ParsedFormula& f);

// Evaluates a formula's tokens (parseFormula's) to one value.
Result evalTokens(SheetData& sheet, const std::vector<Token>& tokens);

// Resolves a column name as written in a reference: col, table.col,
// alias.col (the instance of a table met again) or schema.table.col,
// bracketed parts ([Unit Price], [address2]) unbracketed. A single name is
// looked for among the database columns in table order first (so the
// first instance of a repeated table wins; hidden columns too), then among
// the extra columns; the two- and three-part forms find database columns
// only. A table name without its schema means public.<table>, else the
// one table of the sheet of that name. Names compare exactly, and without
// regard to letter case when nothing matches exactly. Errors are #REF!.
std::expected<ColumnPosition, Error> tableAndColIndex(const SheetData& sheet,
                                                      std::string_view name);

// A cell showing the formula's value: value is its text, notNull is true
// when that is not empty, and the value is kept with it (keepValue). A
// failing formula still makes a cell: its value is the error's code
// (notNull) and its error the error's message. A plain value shows as
// typed.
SheetCell evalToCell(SheetData& sheet, std::string_view text, const ParsedFormula& parsed);

// evalToCell(formula, *compile(formula)).
SheetCell evalFormula(SheetData& sheet, std::string_view formula);

}  // namespace dbsheet::formula
