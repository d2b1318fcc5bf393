/*
 * Checks formula evaluation from text to result against a small in-memory sheet. Most tests pass a
 * formula through parseFormula and evalTokens and compare the text that show makes of the value or
 * error; the EvalFormula tests look instead at the whole cell, with its value, null flag, formula
 * and error words. A few call the evaluator's inner steps directly, for input the tokenizer never
 * makes. The expected numbers rest on the contents of TestSheet, so changing that sheet changes
 * them. Tests that add columns or move the page do so on their own copy.
 */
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

// Multiplication binds tighter than addition, and equal operators group from the left: 8/4/2 is
// (8/4)/2 = 1, and 8-4-2 is 2, not 6. The first plus in 1E+3+1 belongs to the number. Because a
// leading minus covers the rest, -2+3 is -(2+3) = -5.
TEST(EvalTokens, Arithmetic) {
  constexpr Case cases[] = {
      {"=2+3*4", "14"},
      {"=(2+3)*4", "20"},
      {"=2*3+4", "10"},
      {"=8/4/2", "1"},
      {"=8-4-2", "2"},
      {"=2*(3+(4-1))", "12"},
      {"=1E+3+1", "1001"},
      {"=0.1+0.2", "0.3"},  // 15 significant digits, as spreadsheets show
      // A leading minus covers the whole rest of the list.
      {"=-2+3", "-5"},
      {"=-(2)+3", "-5"},
      {"=--2", "2"},
      {"=2*(-3)", "-6"},
      {"=1-(-1)", "2"},
      // Division by zero is the spreadsheet error, never an infinity.
      {"=-1/0", "error: division by zero"},
      {"=1/0", "error: division by zero"},
      {"=1/0+1", "error: division by zero"},
      {"=0/0", "error: division by zero"},
      // Operands are not checked for being numbers: text counts as 0.
      {R"(="abc"+1)", "1"},
      {"=TRUE", "TRUE"},
      {R"(="a")", "a"},
      {"=(((7)))", "7"},
  };
  expectAll(cases);
}

// A minus is taken only at the start of an expression or of a parenthesis, so 2*-3 fails where
// 2*(-3) gives -6. In SUM(SUM(1) the one closing parenthesis ends the inner call and the outer one
// is reported as open.
TEST(EvalTokens, ExpressionErrors) {
  constexpr Case cases[] = {
      {"=", "error: empty expression"},
      {"=()", "error: empty expression"},
      {"=1+()", "error: empty expression"},
      {R"(=-"a")", "error: attempting to negate non-numeric value"},
      {"=(1", "error: unmatched parentheses"},
      {"=((1)", "error: unmatched parentheses"},
      {"=SUM(1", "error: unmatched parentheses for function"},
      {"=SUM(SUM(1)", "error: unmatched parentheses for function"},
      {"=*2", "error: cannot start expression with infix operator"},
      {"=2*", "error: missing second operand for *"},
      {"=2/", "error: missing second operand for /"},
      {"=2+", "error: missing second operand for +"},
      {"=2*-3", "error: not an operand"},
      {"=2+-3", "error: not an operand"},
      {"=1=1", "error: not implemented"},
      {"=1<2", "error: not implemented"},
      {"=1&2", "error: not implemented"},
      {"=2^3", "error: not implemented"},
      {"=10%", "error: not implemented"},
      {"=A1 B1", "error: not implemented"},
      {"=1)", "error: not implemented"},
      {"=(1,2)", "error: not implemented"},
      {"=#N/A", "error: invalid formula #N/A"},
      {"=#DIV/0!+1", "error: invalid formula #DIV/0!"},
      {R"(="abc)", "error: not an operand"},
      {"={1,2}", "error: unsupported function: ARRAY"},
  };
  expectAll(cases);
}

// The digits that end a name are the row, counted from 1, and leading zeros do not matter. With 7
// in qty2 and 3 in id3, qty2*2+id3 is 7*2+3 = 17. An empty or NULL cell reads as empty text by
// itself and as 0 in a sum.
TEST(EvalTokens, References) {
  constexpr Case cases[] = {
      {"=qty1", "5"},
      {"=qty2*2+id3", "17"},
      {"=qty3", ""},  // NULL reads as the empty text
      {"=qty3+1", "1"},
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
  };
  expectAll(cases);
}

// Messages give the row counted from 0, so qty4 reports 3 and qty0 falls below zero. The
// twenty-digit row does not fit in 64 bits and is refused as a number, not as out of range.
// Outside a function, qty1:qty3 is read as one name: column qty1:qty, row 3.
TEST(EvalTokens, ReferenceErrors) {
  constexpr Case cases[] = {
      {"=qty0", "error: negative indices not allowed"},
      {"=A0", "error: negative indices not allowed"},
      {"=qty4", "error: row index out of range: 3"},
      {"=qty11", "error: row index out of range: 10"},
      {"=products.qty2", "error: no such table public.products"},
      {"=nope.orders.qty2", "error: no such table nope.orders"},
      {"=orders.nosuch3", "error: no column nosuch on table public.orders"},
      {"=orders.A1",
       "error: no column A on table public.orders"},  // dotted names skip extra columns
      {"=nosuch1", "error: no such column nosuch"},
      {"=Qty1", "error: no such column Qty"},
      {"=a.b.c.d1",
       "error: columns must be specified as <col>, <table>.<col> or <schema>.<table>.<col>: "
       "a.b.c.d"},
      {"=qty99999999999999999999", "error: invalid row index in qty99999999999999999999"},
      {"=qty1:qty3", "error: no such column qty1:qty"},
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

TEST(EvalTokens, OperatorsOnlyTheTokenizerNeverMakes) {
  TestSheet sheet;
  // Built by hand, since this prefix cannot come from a parsed text.
  std::vector<Token> plusPrefix = {Token{.tValue = "+", .tType = "OperatorPrefix", .tSubType = ""},
                                   fromString("1")};
  EXPECT_EQ(show(evalTokens(sheet.data, plusPrefix)), "error: invalid prefix operator +");
  // Called directly, because evalTokens answers =2^3 with "not implemented" instead.
  EXPECT_EQ(show(infixOperator(sheet.data, "^", {fromString("2"), fromString("3")})),
            "error: invalid infix operator");
  // A default token has no type, so it cannot be an operand.
  EXPECT_EQ(show(evalToken(sheet.data, Token{})), "error: not an operand");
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

// The fields run value, not-null flag, formula as typed, error words. Text without a leading
// equals sign is its own value. An empty result is stored as NULL but keeps its formula, as =A3
// shows.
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
      {"=REGEXMATCH(\"a\", \"a\")", {"true", true, "=REGEXMATCH(\"a\", \"a\")", ""}},
      // An error shows its spreadsheet code as the value, its words beside.
      {"=1/0", {"#DIV/0!", true, "=1/0", "division by zero"}},
      {"=SUM(1, 2/0)", {"#DIV/0!", true, "=SUM(1, 2/0)", "division by zero"}},
      {"=1+", {"#ERROR!", true, "=1+", "missing second operand for +"}},
  };
  for (const CellCase& c : cases) {
    EXPECT_EQ(evalFormula(sheet.data, c.formula), c.cell) << c.formula;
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
      {"=-\"a\"", "#VALUE!", "attempting to negate non-numeric value"},
      {"=1E308*10", "#NUM!", "the result is too large a number"},
      {"=ROUND(1, 500)", "#NUM!", "invalid number of digits for ROUND"},
      {"=IF(1<2, 1)", "#N/A", "wrong number of arguments for IF"},
      {"=LOWER()", "#N/A", "wrong number of arguments for LOWER"},
      {"=TODAY(1)", "#N/A", "wrong number of arguments for TODAY"},
      {"=(1", "#ERROR!", "unmatched parentheses"},
      {"=1+", "#ERROR!", "missing second operand for +"},
  };
  for (const CodeCase& c : cases) {
    SheetCell cell = evalFormula(sheet.data, c.formula);
    EXPECT_EQ(cell.value, c.code) << c.formula;
    EXPECT_EQ(cell.error, c.message) << c.formula;
    // An error cell is not NULL: its code is a value to show.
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

// A condition column whose texts are themselves aggregates over that column
// would recurse without end; the depth bound stops it.
TEST(EvalTokens, SelfReferentialConditionIsBounded) {
  TestSheet sheet;
  // Testing X1 against the condition evaluates its text, which runs COUNTIF over X1:X2 again and
  // so comes back to X1.
  sheet.extra.push_back(testing::extraColumn("X", {R"(COUNTIF(X1:X2,">0")+1)", "1"}));
  auto result = evalTokens(sheet.data, parseFormula(R"(=COUNTIF(X1:X2, ">0"))"));
  // Reading the error of a result that holds a value is undefined, so the test stops here if
  // evaluation succeeded.
  ASSERT_FALSE(result);
  const std::string& message = result.error().message;
  // Only the two ends are compared: the outermost COUNTIF begins the message and the depth bound,
  // as the cause, ends it. The cut to 200 characters keeps a failure's output short.
  EXPECT_TRUE(message.starts_with("error evaluating COUNTIF condition")) << message.substr(0, 200);
  EXPECT_TRUE(message.ends_with("formula nested too deeply")) << message.substr(0, 200);
}

}  // namespace
}  // namespace dbsheet::formula
