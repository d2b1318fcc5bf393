#include "formula/eval.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>

#include "formula/formula.h"
#include "formula/support/test_sheet.h"

namespace dbsheet::formula {
namespace {

using testing::show;
using testing::TestSheet;

struct Case {
  std::string_view formula;
  std::string_view expected;  // the value's text, or "error: " and the message
};

// Each case gets a new sheet, so none depends on those before it, and a mismatch does not stop the
// rest.
void expectAll(std::span<const Case> cases) {
  for (const Case& c : cases) {
    TestSheet sheet;
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected)
        << "formula: " << c.formula;
  }
}

TEST(EvalTokens, PrecedenceAsInSpreadsheets) {
  constexpr Case cases[] = {
      {"=2+3*4", "14"},
      {"=(2+3)*4", "20"},
      {"=2*3+4", "10"},
      {"=8/4/2", "1"},
      {"=8-4-2", "2"},
      {"=2*(3+(4-1))", "12"},
      {"=1E+3+1", "1001"},
      {"=0.1+0.2", "0.3"},  // 15 significant digits, as spreadsheets show
      {"=2^3", "8"},
      {"=2^3^2", "64"},  // left to right, as spreadsheets have it
      {"=2*3^2", "18"},
      {"=10%", "0.1"},
      {"=50%*4", "2"},
      {"=-2^2", "4"},  // the sign binds before ^
      {"=2^-1", "0.5"},
      {R"(="a"&"b"&1+1)", "ab2"},  // & after +
      {"=1+1=2", "TRUE"},          // comparisons last
      {R"(=1&2="12")", "TRUE"},
      {"=1<2<3", "FALSE"},  // (1<2) is TRUE, and a truth value sorts after numbers
      {"=(((7)))", "7"},
      {"=TRUE", "TRUE"},
      {R"(="a")", "a"},
  };
  expectAll(cases);
}

// Regression: a leading minus negated the whole rest of the formula
// (=-2+3 gave -5) and a minus after an operator was an error.
TEST(EvalTokens, SignsBindToTheirOperand) {
  constexpr Case cases[] = {
      {"=-2+3", "1"},    {"=-(2)+3", "1"},       {"=--2", "2"},
      {"=2*(-3)", "-6"}, {"=1-(-1)", "2"},       {"=2*-3", "-6"},
      {"=1--2", "3"},    {"=10+-SUM(1,2)", "7"}, {"=-SUM(1,2)+10", "7"},
      {"=+5", "5"},      {"=-qty1+qty2", "2"},   {"=IF(-qty1+20>0, \"pos\", \"neg\")", "pos"},
  };
  expectAll(cases);
}

// Values meet operators as spreadsheets have them: numeric text is a
// number, other text is #VALUE!, TRUE is 1, an empty cell 0 or "".
// Regression: text counted as 0 in arithmetic, and comparisons of texts or
// empty cells were errors.
TEST(EvalTokens, Coercion) {
  constexpr Case cases[] = {
      {R"(="5"+1)", "6"},
      {R"(="$1,234.50"+1)", "1235.5"},
      {R"(="abc"+1)", "error: \"abc\" is not a number: invalid syntax"},
      {R"(=-"a")", "error: \"a\" is not a number: invalid syntax"},
      {"=TRUE+1", "2"},
      {"=qty3+1", "1"},  // NULL
      {"=-qty3", "0"},
      {"=qty3>0", "FALSE"},
      {R"(=qty3="")", "TRUE"},
      {"=A3*2", "0"},           // an empty extra cell
      {R"(="a"="A")", "TRUE"},  // texts compare without regard to letter case
      {R"(="b">"a")", "TRUE"},
      {R"(=1<"a")", "TRUE"},  // numbers before texts
      {R"(=1="1")", "FALSE"},
      {"=TRUE=1", "FALSE"},
      {"=1&TRUE", "1TRUE"},
      {"=note1&qty1", "red5"},
      // Dates: a text written as one subtracts and compares as a date.
      {R"(="2024-03-01"-"2024-02-01")", "29"},
      {R"(="2024-02-28"+1)", "2024-02-29"},
      {"=TODAY()+1", "2026-12-17"},
      {R"(=TODAY()-"2026-12-01")", "15"},
      {R"(=TODAY()>"2026-01-31")", "TRUE"},
      {"=TODAY()*1", "46372"},
      // Overflow is #NUM! wherever it happens.
      {"=1E308*10", "error: the result is too large a number"},
      {"=SUM(1E308, 1E308)", "error: the result is too large a number"},
      {"=ROUNDUP(1, -310)", "error: the result is too large a number"},
      {"=MOD(1, 1E-320)", "error: the result is too large a number"},
      {"=1E999", "error: \"1E999\" is too large a number: value out of range"},
      {"=(-8)^0.5", "error: no real number is that power"},
      {"=0^-1", "error: division by zero"},
      // Division by zero is the spreadsheet error, never an infinity.
      {"=-1/0", "error: division by zero"},
      {"=1/0+1", "error: division by zero"},
      {"=0/0", "error: division by zero"},
  };
  expectAll(cases);
}

// Only the branch a function needs is evaluated. Regression: parenthesised
// groups were evaluated before any function, so guards did not guard.
TEST(EvalTokens, GroupsAreEvaluatedWhereTheyStand) {
  constexpr Case cases[] = {
      {"=IFERROR((1/0),0)", "0"},    {"=IF(1>0, 1, (1/0))", "1"},
      {"=IF((1<2),1,2)", "1"},       {"=IF(qty3=\"\", 0, (10/qty3))", "0"},
      {"=IF(1<2, 1, nosuch1)", "1"}, {"=IF(1>2, \"x\")", "FALSE"},
      {"=IFNA(#N/A, 2)", "2"},       {"=IFNA(1/0, 2)", "error: division by zero"},
  };
  expectAll(cases);
}

TEST(EvalTokens, ExpressionErrors) {
  constexpr Case cases[] = {
      {"=", "error: empty expression"},
      {"=()", "error: empty expression"},
      {"=1+()", "error: empty expression"},
      {"=(1", "error: unmatched parentheses"},
      {"=((1)", "error: unmatched parentheses"},
      {"=SUM(1", "error: unmatched parentheses for function"},
      {"=SUM(SUM(1)", "error: unmatched parentheses for function"},
      {"=*2", "error: cannot start expression with infix operator"},
      {"=2*", "error: missing second operand for *"},
      {"=2/", "error: missing second operand for /"},
      {"=2+", "error: missing second operand for +"},
      {"=-", "error: missing operand after -"},
      {"=A1 B1", "error: two values side by side: write an operator (such as + or &) between them"},
      {"=1)", "error: a ) without its ("},
      {"=(1,2)", "error: a comma outside the parentheses of a function"},
      {R"(="abc)", "error: a text in double quotes must end with a double quote: \"abc"},
      {"={1,2}", "error: lists of values in braces, such as {1,2}, are not supported"},
      // Error values written in a formula are errors.
      {"=#N/A", "error: the formula gives the error #N/A"},
      {"=#DIV/0!+1", "error: the formula gives the error #DIV/0!"},
  };
  expectAll(cases);
}

TEST(EvalTokens, References) {
  constexpr Case cases[] = {
      {"=qty1", "5"},
      {"=qty2*2+id3", "17"},
      {"=qty3", ""},  // NULL reads as empty
      {"=orders.qty2", "7"},
      {"=public.orders.qty2", "7"},
      {"=test.products.qty2", "200"},
      {"=name2", "ink"},
      {"=qty01", "5"},
      // Extra columns; rows beyond the last cell are empty, not errors.
      {"=A1+A2", "3"},
      {"=A3", ""},
      {"=A500", ""},
      {"=A500+1", "1"},
      {"=T2", "hello"},
      // A database column hides an extra column of the same name.
      {"=note1", "red"},
      // Letter case matters only where two names differ by nothing else.
      {"=Qty1", "5"},
      {"=a1+ORDERS.QTY2", "8"},
      // A table without its schema is public's, else the sheet's one table of that name.
      {"=products.qty2", "200"},
      // Brackets reach names that end in digits or hold blanks.
      {"=[q1]2", "11"},
      {"=[Unit Price]1*2", "3"},
      {"=orders.[q1]1", "10"},
      // $ marks (for fill-down) read the same cells.
      {"=qty$1+$qty2", "12"},
      {"=SUM($A$1:A$2)", "3"},
  };
  expectAll(cases);
}

TEST(EvalTokens, ReferenceErrors) {
  constexpr Case cases[] = {
      {"=qty0", "error: negative indices not allowed"},
      {"=A0", "error: negative indices not allowed"},
      {"=qty4", "error: row index out of range: 3"},
      {"=qty11", "error: row index out of range: 10"},
      {"=other.qty2", "error: no such table public.other"},
      {"=nope.orders.qty2", "error: no such table nope.orders"},
      {"=orders.nosuch3", "error: no column nosuch on table public.orders"},
      {"=orders.A1",
       "error: no column A on table public.orders"},  // dotted names skip extra columns
      {"=nosuch1", "error: no such column nosuch"},
      {"=q12", "error: no such column q; for the column q1 write [q1]2"},
      {"=q1", "error: no such column q; for the column q1 write [q1]1"},
      {"=SUM(q1:q1)", "error: no such column q; for the column q1 write [q1]1"},
      {"=a.b.c.d1",
       "error: columns must be specified as <col>, <table>.<col> or <schema>.<table>.<col>: "
       "a.b.c.d"},
      {"=qty99999999999999999999", "error: invalid row index in qty99999999999999999999"},
      {"=qty1:qty3", "error: a range of several cells (qty1:qty3) goes in a function such as SUM"},
      {"=1+nosuch1", "error: no such column nosuch"},
  };
  expectAll(cases);
}

// Row n is row n of the sheet on every page: the loaded rows are one page
// (here rows 4 to 6), and rows elsewhere are read through cellOutsidePage.
TEST(EvalTokens, ReferencesCountRowsOfTheWholeSheet) {
  TestSheet sheet;
  // Counted from 0: the first loaded row is now row 4 of the sheet, so qty4 gives the 5 that qty1
  // gives elsewhere.
  sheet.data.firstRow = 3;
  std::vector<std::tuple<size_t, size_t, int64_t>> asked;
  sheet.data.cellOutsidePage = [&](size_t table, size_t column,
                                   int64_t row) -> std::optional<Cell> {
    asked.emplace_back(table, column, row);
    // No value means the sheet has no such row, which becomes the out of range error; a NULL cell
    // would be a value with its flag off.
    if (row >= 100) return std::nullopt;
    // The text carries the row asked for, counted from 0, so name7 must show r6.
    return Cell{"r" + std::to_string(row), true};
  };
  struct RowCase {
    std::string_view formula;
    std::string_view expected;
  };
  constexpr RowCase cases[] = {
      {"=qty4", "5"},                      // the first loaded row
      {"=qty6", ""},                       // NULL
      {"=name5", "ink"}, {"=qty1", "r0"},  // before the page
      {"=name7", "r6"},  {"=qty101", "error: row index out of range: 100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected) << c.formula;
  }
  using Asked = std::tuple<size_t, size_t, int64_t>;
  // The exact list also proves that qty4, qty6 and name5, which lie on the page, never reached the
  // callback. The first pair of each entry is the table and column position: {1, 1, 6} is name7.
  EXPECT_EQ(asked, (std::vector<Asked>{{0, 1, 0}, {1, 1, 6}, {0, 1, 100}}));
}

// Table -1 stands for the extra columns, and the column is then the position among those. A bare
// name found in several tables, such as qty, resolves to the first table, while a dotted name
// picks its own.
TEST(TableAndColIndex, Positions) {
  TestSheet sheet;
  struct PosCase {
    std::string_view name;
    int table, column;
  };
  constexpr PosCase cases[] = {
      {"qty", 0, 1},         {"name", 1, 1}, {"test.products.qty", 1, 2},
      {"orders.note", 0, 2}, {"A", -1, 0},   {"D", -1, 4},
      {"note", 0, 2},
  };
  for (const PosCase& c : cases) {
    auto pos = tableAndColIndex(sheet.data, c.name);
    // Must stop the test on failure, since pos is dereferenced below.
    ASSERT_TRUE(pos) << c.name << ": " << pos.error().message;
    EXPECT_EQ(pos->table, c.table) << c.name;
    EXPECT_EQ(pos->column, c.column) << c.name;
  }
}

// Regression: a name two joined tables share silently meant the first of
// them. The sheet's own table still comes first; between joined tables
// the formula must say which.
TEST(TableAndColIndex, NamesTwoJoinedTablesShare) {
  TestSheet sheet;
  sheet.data.tableNames.push_back("public.customers");
  Column name, id;
  name.name = "name";
  id.name = "id";
  sheet.data.orderedCols.push_back({name, id});
  EXPECT_EQ(tableAndColIndex(sheet.data, "name").error().message,
            "both test.products and public.customers have a column name: write "
            "test.products.name or public.customers.name");
  EXPECT_EQ(tableAndColIndex(sheet.data, "Name").error().code, "#REF!");
  EXPECT_EQ(tableAndColIndex(sheet.data, "customers.name")->table, 2);
  EXPECT_EQ(tableAndColIndex(sheet.data, "id")->table, 0);  // the sheet's own table
  // A table met again is the same table: its first instance is meant.
  sheet.data.tableNames[2] = "test.products~other";
  sheet.data.aliasTables["test.products~other"] = "test.products";
  EXPECT_EQ(tableAndColIndex(sheet.data, "name")->table, 1);
}

TEST(EvalFormula, CellValues) {
  TestSheet sheet;
  struct CellCase {
    std::string_view formula;
    SheetCell cell;
  };
  const CellCase cases[] = {
      {"42", {"42", true, "42", ""}},
      {"hello", {"hello", true, "hello", ""}},
      {"", {"", false, "", ""}},
      {"=2.5*2", {"5", true, "=2.5*2", ""}},
      {"=A3", {"", false, "=A3", ""}},
      {"=qty3", {"", false, "=qty3", ""}},
      {"=REGEXMATCH(\"a\", \"a\")", {"TRUE", true, "=REGEXMATCH(\"a\", \"a\")", ""}},
      // A literal shows as a number, never as written.
      {"=007", {"7", true, "=007", ""}},
      {"=.5", {"0.5", true, "=.5", ""}},
      {"=1e21", {"1E+21", true, "=1e21", ""}},
      {"=IF(1<2, 1.50, 0)", {"1.5", true, "=IF(1<2, 1.50, 0)", ""}},
      {"007", {"007", true, "007", ""}},  // a plain value shows as typed
      // An error shows its spreadsheet code as the value, its words beside.
      {"=1/0", {"#DIV/0!", true, "=1/0", "division by zero"}},
      {"=SUM(1, 2/0)", {"#DIV/0!", true, "=SUM(1, 2/0)", "division by zero"}},
      {"=1+", {"#ERROR!", true, "=1+", "missing second operand for +"}},
  };
  for (const CellCase& c : cases) {
    SheetCell got = evalFormula(sheet.data, c.formula);
    got.kind = 0;  // the kept value is the business of the value tests
    got.number = 0;
    EXPECT_EQ(got, c.cell) << c.formula;
  }
}

// The codes a spreadsheet shows for each kind of error, and the plain words
// that go with them.
TEST(EvalFormula, ErrorCodes) {
  TestSheet sheet;
  struct CodeCase {
    std::string_view formula;
    std::string_view code;
    std::string_view message;
  };
  constexpr CodeCase cases[] = {
      {"=1/0", "#DIV/0!", "division by zero"},
      {"=MOD(1, 0)", "#DIV/0!", "division by zero"},
      {"=AVERAGE(A3)", "#DIV/0!", "an average of no values"},
      {"=NOSUCH(1)", "#NAME?", "unsupported function: NOSUCH"},
      {"=nosuch", "#NAME?", "invalid row index in nosuch"},
      {"=nosuch1", "#REF!", "no such column nosuch"},
      {"=orders.nosuch1", "#REF!", "no column nosuch on table public.orders"},
      {"=other.qty1", "#REF!", "no such table public.other"},
      {"=qty9", "#REF!", "row index out of range: 8"},
      {"=SUM(nosuch1:nosuch2)", "#REF!", "no such column nosuch"},
      {"=SUM(A1:B2)", "#REF!", "ranges must be for a single column"},
      {"=SUM(1, \"a\")", "#VALUE!", "invalid non-numeric argument to SUM: a"},
      {"=-\"a\"", "#VALUE!", "\"a\" is not a number: invalid syntax"},
      {"=#N/A", "#N/A", "the formula gives the error #N/A"},
      {"=1E308*10", "#NUM!", "the result is too large a number"},
      {"=ROUND(1, 500)", "#NUM!", "invalid number of digits for ROUND"},
      {"=IF(1<2)", "#N/A", "wrong number of arguments for IF"},
      {"=LOWER()", "#N/A", "wrong number of arguments for LOWER"},
      {"=TODAY(1)", "#N/A", "wrong number of arguments for TODAY"},
      {"=(1", "#ERROR!", "unmatched parentheses"},
      {"=1+", "#ERROR!", "missing second operand for +"},
  };
  for (const CodeCase& c : cases) {
    SheetCell cell = evalFormula(sheet.data, c.formula);
    EXPECT_EQ(cell.value, c.code) << c.formula;
    EXPECT_EQ(cell.error, c.message) << c.formula;
    EXPECT_TRUE(cell.notNull) << c.formula;
  }
}

// A cell showing an error passes it on, code and words, to every formula
// that reads it; IFERROR catches it, COUNTA counts it and COUNT does not.
TEST(EvalFormula, ErrorsSpread) {
  TestSheet sheet;
  SheetColumn e;
  e.name = "E";
  // Evaluated before the column joins the sheet, so E1 to E3 already hold a #DIV/0!, a #REF! and a
  // 3 when the cases read them.
  e.cells = {evalFormula(sheet.data, "=1/0"), evalFormula(sheet.data, "=nosuch1"),
             evalFormula(sheet.data, "=3")};
  sheet.extra.push_back(e);
  struct SpreadCase {
    std::string_view formula;
    std::string_view value;
    std::string_view message;
  };
  // Over a range with several errors the first one is passed on: SUM(E1:E3) gives the #DIV/0! of
  // E1, not the #REF! of E2. COUNT finds only the 3.
  constexpr SpreadCase cases[] = {
      {"=E1+1", "#DIV/0!", "division by zero"},
      {"=ROUND(E1, 1)", "#DIV/0!", "division by zero"},
      {"=E2", "#REF!", "no such column nosuch"},
      {"=SUM(E1:E3)", "#DIV/0!", "division by zero"},
      {"=MAX(E2:E3)", "#REF!", "no such column nosuch"},
      {"=IFERROR(E2, 0)", "0", ""},
      {"=COUNTA(E1:E3)", "3", ""},
      {"=COUNT(E1:E3)", "1", ""},
  };
  for (const SpreadCase& c : cases) {
    SheetCell cell = evalFormula(sheet.data, c.formula);
    EXPECT_EQ(cell.value, c.value) << c.formula;
    EXPECT_EQ(cell.error, c.message) << c.formula;
  }
}

// Regression: COUNTIF over extra cells spliced each cell's text into a
// formula and evaluated it, so a cell holding the text total9 was read as
// a reference, an empty cell broke every operator criterion, and cells
// holding COUNTIF texts made a load run for tens of seconds. Criteria now
// compare values.
TEST(EvalTokens, CriteriaCompareCellValuesNeverTheirTexts) {
  TestSheet sheet;
  sheet.extra.push_back(
      testing::extraColumn("X", {R"(COUNTIF(X1:X2,">0")+1)", "qty1", "", "-2349.21", "big"}));
  struct Case {
    std::string_view formula, expected;
  };
  constexpr Case cases[] = {
      {R"(=COUNTIF(X1:X5, ">0"))", "0"},    {R"(=COUNTIF(X1:X5, ">-3000"))", "1"},
      {R"(=COUNTIF(X1:X5, "<>big"))", "4"}, {R"(=COUNTIF(X1:X5, "qty1"))", "1"},
      {R"(=COUNTIF(X1:X5, ""))", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected) << c.formula;
  }
}

}  // namespace
}  // namespace dbsheet::formula
