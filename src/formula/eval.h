// Evaluation of formula tokens in the context of one sheet, the built-in
// functions, and the aggregates pushed down into the database.
//
// Errors a user causes (a bad reference, an unknown function, a wrong
// argument, a division by zero) are returned as Error values: the code a
// spreadsheet shows in the cell and the message in plain words that the
// cell gives on hover. Database errors are exceptions thrown by SheetData::queryOneRow and
// propagate unchanged. A pushed-down SUM, MAX or MIN over a window without
// values counts as no values (SUM 0; MAX and MIN of nothing at all are 0).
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
#include "sql/builder.h"

namespace dbsheet::formula {

// What evaluation needs of a sheet. The caller owns everything pointed to;
// the pointers must stay valid for the duration of each call.
//
// Row n of a reference means row n of the whole sheet in its order, on
// whatever page it is read: `cells` holds the rows firstRow .. firstRow +
// rowCount - 1, rows elsewhere come from cellOutsidePage, and a window of
// rows is taken from the database in the same order (`order`).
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
  std::vector<ForeignKey> joins;    // the sheet's joins in order, one per table after the first
  std::vector<sql::SafeSQL> order;  // the ORDER BY that numbers the sheet's rows
  // The cell at sheet row `row` (from 0) of database column `column` of
  // table `table` (positions as in orderedCols), for rows not in `cells`;
  // nullopt when the sheet has no such row. Unset: such rows do not exist.
  // Database errors throw.
  std::function<std::optional<Cell>(size_t table, size_t column, int64_t row)> cellOutsidePage;
  // Called before extra cell `row` of extra column `column` is read, so that
  // a cell not evaluated yet can be; false when the cell is to be read as
  // empty (it is evaluated after the one asking). May be unset.
  std::function<bool(size_t column, size_t row)> prepareExtraCell;
  std::optional<std::string> today;  // TODAY's value, once read from the database
  // Runs a pushed-down aggregate statement with $1=count, $2=offset and
  // returns the first row's values as text (std::nullopt for NULL).
  // Database errors throw.
  std::function<std::vector<std::optional<std::string>>(const std::string& sql, int64_t count,
                                                        int64_t offset)>
      queryOneRow;
};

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

// "wrong number of arguments for NAME", a #N/A.
Error wrongArgumentCount(std::string_view name);
using Argument = std::vector<Token>;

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

struct ColumnPosition {
  int table = 0;   // index into tableNames, or -1 for an extra column
  int column = 0;  // index into orderedCols[table], or into *extraCols
};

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

// --- functions ---

// One associative aggregate: how the database computes it over a column, and
// how it is folded locally.
struct SQLAndLocalFunc {
  std::string sqlName;  // SQL aggregate run over a database column
  std::string sqlCast;  // type the column is cast to first; empty for none
  double (*localFunc)(double, double);
  double initialVal;
};

// SUM, MAX, MIN and PRODUCT, by upper-case name.
const std::map<std::string, SQLAndLocalFunc, std::less<>>& associativeFuncs();

// Dispatches on the upper-cased `name`; `arguments` are the token lists
// between the call's commas (one empty list for "()").
Result evalFunction(SheetData& sheet, std::string_view name, std::vector<Argument> arguments);
Result evalAssociativeFunc(SheetData& sheet, const SQLAndLocalFunc& row,
                           std::vector<Argument> arguments);
Result evalAverage(SheetData& sheet, std::vector<Argument> arguments);
// COUNT (numbers) or COUNTA (values that are not empty), by upper-case
// name, as spreadsheets count: in a range COUNT counts only numbers, as an
// argument also a truth value or a text that reads as a number; COUNTA
// counts errors too. Over a database column the database counts the
// window's non-NULL values, and COUNT takes only numeric columns.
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
// an error) and TODAY (the database's current_date as YYYY-MM-DD text, read
// once per SheetData), by upper-case name.
bool isScalarFunction(std::string_view upper);
Result evalScalar(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments);
// SUMIF, COUNTIF or AVERAGEIF (upper-case `name`).
Result evalAggIf(SheetData& sheet, std::string_view name, std::vector<Argument> arguments);

// The statement that creates the gridmeta.mul aggregate PRODUCT needs in the
// database; start-up runs it once the metadata schema exists.
extern const char* const kCreateAggregatesSQL;

}  // namespace dbsheet::formula
