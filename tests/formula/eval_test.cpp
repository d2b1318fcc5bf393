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

void expectAll(std::span<const Case> cases) {
  for (const Case& c : cases) {
    TestSheet sheet;
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected)
        << "formula: " << c.formula;
  }
}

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
      {"=-1/0", "error: #DIV/0!"},
      {"=1/0", "error: #DIV/0!"},
      {"=1/0+1", "error: #DIV/0!"},
      {"=0/0", "error: #DIV/0!"},
      // Operands are not checked for being numbers: text counts as 0.
      {R"(="abc"+1)", "1"},
      {"=TRUE", "TRUE"},
      {R"(="a")", "a"},
      {"=(((7)))", "7"},
  };
  expectAll(cases);
}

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
  sheet.data.firstRow = 3;
  std::vector<std::tuple<size_t, size_t, int64_t>> asked;
  sheet.data.cellOutsidePage = [&](size_t table, size_t column,
                                   int64_t row) -> std::optional<Cell> {
    asked.emplace_back(table, column, row);
    if (row >= 100) return std::nullopt;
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
  EXPECT_EQ(asked, (std::vector<Asked>{{0, 1, 0}, {1, 1, 6}, {0, 1, 100}}));
}

TEST(EvalTokens, OperatorsOnlyTheTokenizerNeverMakes) {
  TestSheet sheet;
  std::vector<Token> plusPrefix = {Token{.tValue = "+", .tType = "OperatorPrefix", .tSubType = ""},
                                   fromString("1")};
  EXPECT_EQ(show(evalTokens(sheet.data, plusPrefix)), "error: invalid prefix operator +");
  EXPECT_EQ(show(infixOperator(sheet.data, "^", {fromString("2"), fromString("3")})),
            "error: invalid infix operator");
  EXPECT_EQ(show(evalToken(sheet.data, Token{})), "error: not an operand");
}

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
    ASSERT_TRUE(pos) << c.name << ": " << pos.error();
    EXPECT_EQ(pos->table, c.table) << c.name;
    EXPECT_EQ(pos->column, c.column) << c.name;
  }
}

TEST(EvalFormula, CellValues) {
  TestSheet sheet;
  struct CellCase {
    std::string_view formula;
    SheetCell cell;
  };
  const CellCase cases[] = {
      {"42", {"42", true, "42"}},
      {"hello", {"hello", true, "hello"}},
      {"", {"", false, ""}},
      {"=2.5*2", {"5", true, "=2.5*2"}},
      {"=A3", {"", false, "=A3"}},
      {"=qty3", {"", false, "=qty3"}},
      {"=REGEXMATCH(\"a\", \"a\")", {"true", true, "=REGEXMATCH(\"a\", \"a\")"}},
      // Division by zero shows the spreadsheet's error as the value.
      {"=1/0", {"#DIV/0!", true, "=1/0"}},
      {"=SUM(1, 2/0)", {"#DIV/0!", true, "=SUM(1, 2/0)"}},
  };
  for (const CellCase& c : cases) {
    auto cell = evalFormula(sheet.data, c.formula);
    ASSERT_TRUE(cell) << c.formula << ": " << cell.error();
    EXPECT_EQ(*cell, c.cell) << c.formula;
  }
  EXPECT_EQ(evalFormula(sheet.data, "=1+").error(), "missing second operand for +");
}

// A cell showing #DIV/0! passes the error on to every formula that reads it.
TEST(EvalFormula, DivisionByZeroSpreads) {
  TestSheet sheet;
  sheet.extra.push_back(testing::extraColumn("E", {"#DIV/0!"}));
  EXPECT_EQ(evalFormula(sheet.data, "=E1+1")->value, "#DIV/0!");
  EXPECT_EQ(evalFormula(sheet.data, "=ROUND(E1, 1)")->value, "#DIV/0!");
}

// Nesting is bounded: no formula text can exhaust the stack.
TEST(EvalTokens, DeepNestingIsAnError) {
  TestSheet sheet;
  const std::string parens = "=" + std::string(1000, '(') + "1" + std::string(1000, ')');
  const std::string minuses = "=" + std::string(1000, '-') + "1";
  const std::string calls = [] {
    std::string f = "=";
    for (int i = 0; i < 500; ++i) f += "SUM(";
    return f + "1" + std::string(500, ')');
  }();
  for (const std::string& f : {parens, minuses, calls}) {
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(f))), "error: formula nested too deeply")
        << f.substr(0, 20);
  }
  // Any nesting a stored formula (at most 255 characters) can hold is fine,
  // and a long flat formula too.
  const std::string storable[] = {
      "=" + std::string(126, '(') + "1" + std::string(126, ')'),
      "=" + std::string(253, '-') + "1",
      [] {
        std::string f = "=";
        for (int i = 0; i < 50; ++i) f += "SUM(";
        return f + "1" + std::string(50, ')');
      }(),
      [] {
        std::string f = "=";
        for (int i = 0; i < 84; ++i) f += "-(";
        return f + "1" + std::string(84, ')');
      }(),
  };
  for (const std::string& f : storable) {
    ASSERT_LE(f.size(), 255u);
    EXPECT_NE(show(evalTokens(sheet.data, parseFormula(f))), "error: formula nested too deeply")
        << f.substr(0, 20);
  }
  EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(storable[0]))), "1");
  EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(storable[1]))), "-1");
  std::string flat = "=1";
  for (int i = 0; i < 1000; ++i) flat += "+1";
  EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(flat))), "1001");
}

// A condition column whose texts are themselves aggregates over that column
// would recurse without end; the depth bound stops it.
TEST(EvalTokens, SelfReferentialConditionIsBounded) {
  TestSheet sheet;
  sheet.extra.push_back(testing::extraColumn("X", {R"(COUNTIF(X1:X2,">0")+1)", "1"}));
  auto result = evalTokens(sheet.data, parseFormula(R"(=COUNTIF(X1:X2, ">0"))"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("error evaluating COUNTIF condition"))
      << result.error().substr(0, 200);
  EXPECT_TRUE(result.error().ends_with("formula nested too deeply"))
      << result.error().substr(0, 200);
}

}  // namespace
}  // namespace dbsheet::formula
