#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/support/test_sheet.h"

namespace dbsheet::formula {
namespace {

using testing::show;
using testing::TestSheet;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Case {
  std::string_view formula;
  std::string_view expected;  // the value's text, or "error: " and the message
};

void expectAll(std::span<const Case> cases) {
  for (const Case& c : cases) {
    TestSheet sheet;
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected)
        << "formula: " << c.formula;
    EXPECT_TRUE(sheet.aggregates.empty()) << "formula: " << c.formula;  // all local
  }
}

TEST(Functions, AssociativeAndAverage) {
  constexpr Case cases[] = {
      {"=sum(1, 2, 3)", "6"},
      {"=Sum(1)", "1"},
      {"=\xC5\xBFum(1, 2)", "3"},  // U+017F LATIN SMALL LETTER LONG S upper-cases to S
      {"=MAX(-5, -3)", "-3"},
      {"=MIN(4, 9)", "4"},
      {"=PRODUCT(2, 3)", "6"},
      {"=AVERAGE(1, 2)", "1.5"},
      {"=SUM(1+1, (2*3), SUM(1, 1))", "10"},
      {"=MAX(1, 0/0)", "error: division by zero"},
      {"=MIN(0/0, 1)", "error: division by zero"},
      {"=MAX(-0, 0)", "0"},  // +0 counts as larger than -0
      {"=MIN(0, -0)", "0"},  // never shown as -0
      // Extra column A holds 1, 2, (empty), 4.
      {"=SUM(A1:A4)", "7"},
      {"=SUM(A2:A3)", "2"},
      {"=AVERAGE(A1:A4)", "2.33333333333333"},
      {"=MAX(A:A)", "4"},
      {"=MIN(A:A)", "1"},
      {"=PRODUCT(A:A)", "8"},
      {"=SUM(A2)", "2"},
      {"=SUM(A1:A2, 10)", "13"},
      {"=AVERAGE(A1:A2, 6)", "3"},
      // A range written bottom-up is the same range; rows past the column's
      // cells are empty.
      {"=SUM(A3:A1)", "3"},
      {"=SUM(A5:A9)", "0"},
      {"=SUM(A2:A9223372036854775807)", "6"},
      {"=PRODUCT(A3)", "0"},  // no numbers at all: 0, as spreadsheets have it
      {"=AVERAGE(A3)", "error: an average of no values"},
      {"=SUM(A0:A2)", "error: negative indices not allowed"},
  };
  expectAll(cases);
}

TEST(Functions, Errors) {
  constexpr Case cases[] = {
      {"=SUM()", "error: wrong number of arguments for SUM"},
      {"=SUM(1,)", "error: empty expression"},
      {"=foo(1)", "error: unsupported function: FOO"},
      {"=\xC3\xA9t\xC3\xA9(1)", "error: unsupported function: \xC3\x89T\xC3\x89"},
      // Full upper-casing: one letter may become several.
      {"=stra\xC3\x9F"
       "e(1)",
       "error: unsupported function: STRASSE"},
      {"=\xEF\xAC\x81x(1)", "error: unsupported function: FIX"},  // the ligature fi
      {"=\xC5\xBFum(1, 2)", "3"},                                 // long s: SUM
      {"=SUM(1, \"a\")", "error: invalid non-numeric argument to SUM: a"},
      {"=MAX(\"b\")", "error: invalid non-numeric argument to MAX: b"},
      {"=AVERAGE(1, \"c\")", "error: invalid non-numeric argument to AVERAGE: c"},
      {"=PRODUCT(TRUE)", "1"},  // a truth value typed as an argument is 1
      {"=SUM(1, nosuch1)", "error: no such column nosuch"},
      // Texts in a range are skipped, as spreadsheets skip them.
      {"=SUM(T1:T2)", "0"},
      {"=AVERAGE(T:T)", "error: an average of no values"},
      {"=SUM(A1:B2)", "error: ranges must be for a single column"},
      {"=SUM(A1:A2:A3)", "error: invalid range"},
      {"=SUM(nosuch1:nosuch2)", "error: no such column nosuch"},
      {"=SUM(orders.nosuch1:orders.nosuch2)", "error: no column nosuch on table public.orders"},
  };
  expectAll(cases);
}

// Results from the spreadsheet documentation of each function, hand-checked.
TEST(Functions, RoundingAndArithmetic) {
  constexpr Case cases[] = {
      {"=ROUND(2.15, 1)", "2.2"},
      {"=ROUND(2.149, 1)", "2.1"},
      {"=ROUND(-1.475, 2)", "-1.48"},
      {"=ROUND(21.5, -1)", "20"},
      {"=ROUND(626.3, -3)", "1000"},
      {"=ROUND(1.98, -1)", "0"},
      {"=ROUND(-50.55, -2)", "-100"},
      // Stored as 2.67499999..., shown and rounded as 2.675.
      {"=ROUND(2.675, 2)", "2.68"},
      {"=ROUND(2.5)", "3"},
      {"=ROUND(0.4)", "0"},
      {"=ROUND(1.25, 1.9)", "1.3"},  // digits are truncated to a whole number
      {"=ROUNDUP(3.2, 0)", "4"},
      {"=ROUNDUP(76.9, 0)", "77"},
      {"=ROUNDUP(3.14159, 3)", "3.142"},
      {"=ROUNDUP(-3.14159, 1)", "-3.2"},
      {"=ROUNDUP(31415.92654, -2)", "31500"},
      {"=ROUNDUP(0.001, 0)", "1"},
      {"=ROUNDDOWN(3.2, 0)", "3"},
      {"=ROUNDDOWN(76.9, 0)", "76"},
      {"=ROUNDDOWN(3.14159, 3)", "3.141"},
      {"=ROUNDDOWN(-3.14159, 1)", "-3.1"},
      {"=ROUNDDOWN(31415.92654, -2)", "31400"},
      {"=INT(8.9)", "8"},
      {"=INT(-8.9)", "-9"},
      {"=ABS(-4)", "4"},
      {"=ABS(2)", "2"},
      {"=MOD(3, 2)", "1"},
      {"=MOD(-3, 2)", "1"},
      {"=MOD(3, -2)", "-1"},
      {"=MOD(-3, -2)", "-1"},
      {"=MOD(3, 0)", "error: division by zero"},
      {"=ROUND(A1*1.005, 2) + 1", "2.01"},
      // The implicit-intersection mark before a function is dropped.
      {"=@SUM(1, 2)", "3"},
      {"=@round(2.5, 0)", "3"},
      {"=2.97+2.97", "5.94"},
  };
  expectAll(cases);
}

TEST(Functions, RoundingAndArithmeticErrors) {
  constexpr Case cases[] = {
      {"=ROUND()", "error: wrong number of arguments for ROUND"},
      {"=ROUND(1, 2, 3)", "error: wrong number of arguments for ROUND"},
      {"=MOD(1)", "error: wrong number of arguments for MOD"},
      {"=ABS(1, 2)", "error: wrong number of arguments for ABS"},
      {R"(=INT("x"))", "error: invalid non-numeric argument to INT: x"},
      {R"(=ROUND(1, "x"))", "error: invalid non-numeric argument to ROUND: x"},
      {"=ROUND(1, 1000)", "error: invalid number of digits for ROUND"},
      {"=ROUND(1/0, 1)", "error: division by zero"},
      {"=@NOSUCH(1)", "error: unsupported function: NOSUCH"},
  };
  expectAll(cases);
}

TEST(Functions, TextAndLogic) {
  constexpr Case cases[] = {
      {"=LEN(T2)", "5"},
      {R"(=LEN("Straße"))", "6"},  // characters, not bytes
      {"=LEN(A1*10)", "2"},
      {R"(=TRIM("  a   b  "))", "a b"},
      {R"(=CONCAT(T2, " ", A2, "!"))", "hello 2!"},
      {"=CONCAT(0.1+0.2)", "0.3"},
      {"=AND(1<2, 2<3)", "TRUE"},
      {"=AND(1<2, 3<2)", "FALSE"},
      {"=OR(1>2, 3>2)", "TRUE"},
      {"=OR(FALSE, 0)", "FALSE"},
      {"=NOT(1>2)", "TRUE"},
      {"=IF(AND(A1=1, A2=2), 1, 2)", "1"},
      {"=IFERROR(1/0, 7)", "7"},
      {"=IFERROR(A1+1, 7)", "2"},
      {"=IFERROR(nosuch1, \"none\")", "none"},
  };
  expectAll(cases);
}

// Case and counting, checked by hand against the spreadsheet documentation
// of each function (LOWER("E. E. Cummings"), COUNT of typed arguments).
TEST(Functions, CaseAndCounting) {
  constexpr Case cases[] = {
      {R"(=LOWER("E. E. Cummings"))", "e. e. cummings"},
      {R"(=UPPER("total"))", "TOTAL"},
      {"=upper(T2)", "HELLO"},
      {"=LOWER(A1*10)", "10"},
      // Full case mapping beyond ASCII: one letter may become several.
      {R"(=UPPER("Straße"))", "STRASSE"},
      {R"(=LOWER("ÀÉÎ ΑΒΓ Ж"))", "àéî αβγ ж"},
      {"=LOWER(\"\xC4\xB0\")", "i\xCC\x87"},  // İ: i and a combining dot above
      {R"(=UPPER("ǆ"))", "Ǆ"},
      {"=LEN(UPPER(\"\xEF\xAC\x81\"))", "2"},  // the ligature fi is FI
      {"=LOWER(1/0)", "error: division by zero"},
      // Extra column A holds 1, 2, (empty), 4; T holds "x", "hello".
      {"=COUNT(A1:A4)", "3"},
      {"=COUNTA(A1:A4)", "3"},
      {"=COUNT(T:T)", "0"},
      {"=COUNTA(T:T)", "2"},
      {"=COUNT(A:A, T:T, 2)", "4"},
      {"=COUNT(A5:A9)", "0"},
      // Typed arguments: numbers, truth values and texts that read as
      // numbers count; an error or other text does not. COUNTA counts
      // every argument, an error and an empty text too.
      {R"(=COUNT(1, "2", TRUE, "a", 1/0))", "3"},
      {"=COUNT(1<2)", "1"},  // a truth value typed as an argument counts
      {R"(=COUNTA(1, "", "a", 1/0))", "4"},
      {"=COUNT()", "error: wrong number of arguments for COUNT"},
      {"=COUNTA(nosuch1:nosuch2)", "error: no such column nosuch"},
  };
  expectAll(cases);
}

TEST(Functions, TextAndLogicErrors) {
  constexpr Case cases[] = {
      {"=LEN()", "error: wrong number of arguments for LEN"},
      {"=LEN(1, 2)", "error: wrong number of arguments for LEN"},
      {"=NOT(TRUE, TRUE)", "error: wrong number of arguments for NOT"},
      {"=IFERROR(1)", "error: wrong number of arguments for IFERROR"},
      {"=AND(1<2, 1/0<1)", "error: division by zero"},
      {R"(=OR("maybe"))", "error: not a logical expression"},
      {"=CONCAT(1/0)", "error: division by zero"},
  };
  expectAll(cases);
}

TEST(Functions, If) {
  constexpr Case cases[] = {
      {R"(=IF(1<2, "yes", "no"))", "yes"},
      {R"(=IF(1>2, "yes", "no"))", "no"},
      {"=IF(2>=2, 1, 2)", "1"},
      {"=IF(2<=1, 1, 2)", "2"},
      {"=IF(1=1.0, 1, 2)", "1"},
      {R"(=IF("a"="a", 1, 2))", "1"},
      {R"(=IF("a"="b", 1, 2))", "2"},
      {R"(=IF(1="1", 1, 2))", "2"},  // a number and a text are unequal
      {"=IF(0/0=0/0, 1, 2)", "error: division by zero"},
      {"=IF(0/0<1, 1, 2)", "error: division by zero"},
      {"=IF(A1+1>1, A2*10, 0)", "20"},
      {"=IF(SUM(1, 2)>2, 1, 2)", "1"},
      {R"(=IF((REGEXMATCH(T2, "l+")), 1, 2))", "1"},
      {"=IF(1<2, 1+1, 2)*3", "6"},
      // <> and values as conditions, as spreadsheets read them.
      {"=IF(1<>2, 1, 2)", "1"},
      {"=IF(2<>2, 1, 2)", "2"},
      {R"(=IF("a"<>1, 1, 2))", "1"},
      {R"(=IF("a"<>"a", 1, 2))", "2"},
      {"=IF(TRUE, 1, 2)", "1"},
      {"=IF(false, 1, 2)", "2"},
      {"=IF(1, 1, 2)", "1"},
      {"=IF(1-1, 1, 2)", "2"},
      {"=IF(TRUE=1, 1, 2)", "2"},  // a truth value is no number
      {R"(=IF(REGEXMATCH(T2, "l+"), 1, 2))", "1"},
      {R"(=IF(REGEXMATCH(T2, "z"), 1, 2))", "2"},
      {R"(=IF(1<2, "yes"))", "yes"},  // no else: FALSE when the test fails
      {"=IF((1<2), 1, 2)", "1"},
      {"=IF(1<2, A500, 0)", ""},  // past the column's cells: empty
      {"=IF(1<2<3, 1, 2)", "2"},  // TRUE<3 is FALSE: truth values sort after numbers
      {R"(=IF("a"<1, 1, 2))", "2"},
      {R"(=IF(1>="b", 1, 2))", "2"},
      // Only the chosen branch is evaluated.
      {"=IF(1<2, 1, nosuch1)", "1"},
      {"=IF(1>2, nosuch1, 2)", "2"},
  };
  expectAll(cases);
}

TEST(Functions, IfErrors) {
  constexpr Case cases[] = {
      {"=IF(1<2, 1, 2, 3)", "error: wrong number of arguments for IF"},
      {R"(=IF("maybe", 1, 2))", "error: not a logical expression"},
      {"=IF(<2, 1, 2)", "error: missing operand before <"},
      {"=IF(1<, 1, 2)", "error: cannot read , here"},
      {"=IF(nosuch1>1, 1, 2)", "error: no such column nosuch"},
      {"=IF(1>nosuch1, 1, 2)", "error: no such column nosuch"},
      {"=IF(1<2, nosuch1, 2)", "error: no such column nosuch"},
  };
  expectAll(cases);
}

TEST(Functions, RegexMatch) {
  constexpr Case cases[] = {
      {R"(=REGEXMATCH("hello", "l+"))", "TRUE"},
      {R"(=regexmatch("hello", "^l"))", "FALSE"},
      {R"(=REGEXMATCH("hello", "^h.*o$"))", "TRUE"},
      {R"(=REGEXMATCH("", "^$"))", "TRUE"},
      {R"(=REGEXMATCH(T1, "x"))", "TRUE"},
      {R"(=REGEXMATCH(A3, "^$"))", "TRUE"},  // an empty cell is empty text
      {R"(=REGEXMATCH("a1", "\d"))", "TRUE"},
      {R"(=REGEXMATCH(123, "1"))", "error: only text can be searched with REGEXMATCH"},
      {R"(=REGEXMATCH(A1, "1"))", "error: only text can be searched with REGEXMATCH"},
      {R"(=REGEXMATCH("a", 1))", "error: invalid regex"},
      {R"(=REGEXMATCH("a"))", "error: wrong number of arguments for REGEXMATCH"},
      {R"(=REGEXMATCH("a", "b", "c"))", "error: wrong number of arguments for REGEXMATCH"},
      {R"(=REGEXMATCH("a", "("))", "error: missing ): ("},
      {R"(=REGEXMATCH("a", "a{2,1}"))", "error: invalid repetition size: {2,1}"},
      {R"(=REGEXMATCH(nosuch1, "a"))", "error: no such column nosuch"},
  };
  expectAll(cases);
}

TEST(ConditionalAggregates, ExtraColumns) {
  // C = 1, 2, 3; B = 10, 20, 30; D = 5, 6, 7, 8; T = "x", "hello"; A = 1, 2, (empty), 4.
  constexpr Case cases[] = {
      {R"(=SUMIF(C1:C3, ">1"))", "5"},
      {R"(=COUNTIF(C1:C3, ">1"))", "2"},
      {R"(=AVERAGEIF(C1:C3, ">1"))", "2.5"},
      {R"(=SUMIF(C1:C3, ">1", B1:B3))", "50"},
      {R"(=sumif(C:C, "<=2", B:B))", "30"},
      {R"(=SUMIF(C1:C3, "=2"))", "2"},
      {R"(=COUNTIF(C1:C9, ">0"))", "3"},  // rows past the last cell are empty
      {R"(=COUNTIF(C3:C1, ">0"))", "3"},
      {R"(=COUNTIF(C0:C9, ">0"))", "error: negative indices not allowed"},
      {R"(=COUNTIF(D1:D4, ">7"))", "1"},
      {R"(=SUMIF(C1:C3, ">"))", "0"},  // greater than a blank: no number is
      {R"(=AVERAGEIF(C1:C3, ">5"))", "error: no row meets the condition"},
      // A criterion without an operator means equality, as in spreadsheets.
      {R"(=SUMIF(C1:C3, 3))", "3"},
      {R"(=COUNTIF(C1:C3, "2"))", "1"},
      {R"(=COUNTIF(T1:T2, "hello"))", "1"},
      {R"(=COUNTIF(T1:T2, "Hello"))", "1"},  // letter case is ignored
      {R"(=SUMIF(T1:T2, "x", C1:C2))", "1"},
      {R"(=COUNTIF(C1:C3, "<>2"))", "2"},
      {R"(=COUNTIF(A1:A4, ">1"))", "2"},  // an empty cell meets no comparison
      // A sum column shorter than the condition column reads empty cells
      // there; texts in it are skipped.
      {R"(=SUMIF(D1:D4, ">7", B1:B4))", "0"},
      {R"(=SUMIF(C1:C2, ">0", T1:T2))", "0"},
      {R"(=COUNTIF((C1), ">0"))", "1"},          // a reference in parentheses is still one
      {R"(=COUNTIF(C1:C2, ">0", T1:T2))", "2"},  // COUNTIF never reads the sum column
      // Regression: ranges of other sizes or rows were refused or misread.
      // The sum range takes the condition range's size from its own first
      // row, as in spreadsheets.
      {R"(=SUMIF(C1:C3, ">1", B1:B4))", "50"},
      {R"(=SUMIF(C1:C3, ">1", B1))", "50"},
      {R"(=SUMIF(C:C, ">1", B1:B2))", "50"},
      {R"(=SUMIF(C1:C2, ">1", B2:B3))", "30"},       // C2 meets: B3
      {R"(=AVERAGEIF(C2:C3, ">0", D3:D3))", "7.5"},  // D3 and D4
  };
  expectAll(cases);
}

TEST(ConditionalAggregates, Errors) {
  constexpr Case cases[] = {
      {"=COUNTIF(C1:C3)", "error: wrong number of arguments for COUNTIF"},
      {R"(=AVERAGEIF(C1:C3, ">1", B1:B3, B1:B3))",
       "error: wrong number of arguments for AVERAGEIF"},
      {R"(=SUMIF(5, ">1"))", "error: invalid range in SUMIF"},
      {R"(=SUMIF(C1:C3, ">1", 5))", "error: invalid range in SUMIF"},
      {"=SUMIF(C1:C3, nosuch1)", "error: no such column nosuch"},
      {R"(=SUMIF(nosuch1:nosuch3, ">1", alsono1:alsono3))", "error: no such column nosuch"},
      {R"(=SUMIF(C1:C3, ">1", alsono1:alsono3))", "error: no such column alsono"},
      // The database sums one window of rows for both columns.
      {R"(=SUMIF(qty1:qty3, ">1", test.products.qty2:test.products.qty4))",
       "error: condition rage (qty1:qty3) and sum range (test.products.qty2:test.products.qty4) "
       "must be aligned"},
      {R"(=SUMIF(C1:C3, ">1", qty1:qty3))",
       "error: cannot combine database and spreadsheet ranges in SUMIF"},
      {R"(=COUNTIF(qty1:qty3, ">1", C1:C3))",
       "error: cannot combine database and spreadsheet ranges in COUNTIF"},
  };
  expectAll(cases);
}

// --- aggregates over database columns, asked of the sheet ---
// (the statements they become are tested in tests/sheets/aggregates_test.cpp)

Criterion criterion(std::string_view text) {
  return parseCriterion(Value::text_(std::string(text)));
}

struct AskCase {
  std::string_view formula;
  AggregateValues reply;
  AggregateQuery asked;
  std::string_view expected;
};

TEST(SheetAggregates, WhatIsAskedAndHowItIsFolded) {
  using K = AggregateKind;
  const ColumnPosition orderQty{0, 1}, orderNote{0, 2}, productQty{1, 2};
  const AskCase cases[] = {
      {"=SUM(qty1:qty10)", {42, 0}, {K::kSum, orderQty, 1, 10, {}, {}}, "42"},
      {"=SUM(qty3:qty)", {42, 0}, {K::kSum, orderQty, 3, kMax, {}, {}}, "42"},
      {"=SUM(qty5:qty2)", {1, 0}, {K::kSum, orderQty, 2, 5, {}, {}}, "1"},  // as qty2:qty5
      {"=MAX(qty2:qty4, 50)", {42, 0}, {K::kMax, orderQty, 2, 4, {}, {}}, "50"},
      {"=MIN(orders.qty1:orders.qty2)", {7, 0}, {K::kMin, orderQty, 1, 2, {}, {}}, "7"},
      {"=PRODUCT(qty1:qty2, 2)", {12.5, 0}, {K::kProduct, orderQty, 1, 2, {}, {}}, "25"},
      {"=SUM(test.products.qty1:test.products.qty3)",
       {600, 0},
       {K::kSum, productQty, 1, 3, {}, {}},
       "600"},
      {"=AVERAGE(qty1:qty2, 4)",
       {12, 2},
       {K::kSumAndCount, orderQty, 1, 2, {}, {}},
       "5.33333333333333"},
      {"=AVERAGE(qty4:qty9)",
       {std::nullopt, 0},
       {K::kSumAndCount, orderQty, 4, 9, {}, {}},
       "error: an average of no values"},
      {"=COUNT(qty1:qty3)", {std::nullopt, 2}, {K::kCountNumbers, orderQty, 1, 3, {}, {}}, "2"},
      {"=COUNT(note1:note3, 5)",
       {std::nullopt, 2},
       {K::kCountNumbers, orderNote, 1, 3, {}, {}},
       "3"},
      {"=COUNTA(note:note)", {std::nullopt, 2}, {K::kCountValues, orderNote, 1, kMax, {}, {}}, "2"},
      {R"(=SUMIF(qty1:qty, ">5"))",
       {12, 2},
       {K::kSumIf, orderQty, 1, kMax, orderQty, criterion(">5")},
       "12"},
      {R"(=COUNTIF(qty1:qty, ">5"))",
       {0, 2},
       {K::kCountIf, orderQty, 1, kMax, orderQty, criterion(">5")},
       "2"},
      {R"(=AVERAGEIF(qty2:qty3, ">=5", test.products.qty2:test.products.qty3))",
       {500, 2},
       {K::kSumIf, productQty, 2, 3, orderQty, criterion(">=5")},
       "250"},
      {R"(=AVERAGEIF(qty1:qty3, ">9"))",
       {0, 0},
       {K::kSumIf, orderQty, 1, 3, orderQty, criterion(">9")},
       "error: no row meets the condition"},
  };
  for (const AskCase& c : cases) {
    TestSheet sheet;
    sheet.reply = c.reply;
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected) << c.formula;
    ASSERT_EQ(sheet.aggregates.size(), 1u) << c.formula;
    EXPECT_TRUE(sheet.aggregates[0] == c.asked) << c.formula;
  }
}

// A window whose values are all NULL used to fail the whole request; it is
// a range without values, as in a spreadsheet: SUM 0, MAX and MIN 0 when
// nothing else is given, else the other values decide.
TEST(SheetAggregates, NoValuesInTheWindow) {
  struct NullCase {
    std::string_view formula;
    std::string_view expected;
  };
  constexpr NullCase cases[] = {
      {"=SUM(qty4:qty9)", "0"},    {"=MAX(qty4:qty9)", "0"},      {"=MIN(qty4:qty9)", "0"},
      {"=SUM(qty4:qty9, 2)", "2"}, {"=MAX(qty4:qty9, -5)", "-5"}, {"=MIN(qty4:qty9, 5)", "5"},
  };
  for (const auto& c : cases) {
    TestSheet sheet;
    sheet.reply = {};
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(c.formula))), c.expected) << c.formula;
  }
}

TEST(SheetAggregates, ErrorsAndStops) {
  TestSheet sheet;
  // A criterion the sheet refuses is the formula's error.
  sheet.data.aggregate = [](const AggregateQuery&) -> std::expected<AggregateValues, Error> {
    return std::unexpected(Error("qty: bad criterion"));
  };
  for (std::string_view formula : {"=SUM(qty1:qty2)", "=AVERAGE(qty1:qty2)", "=COUNT(qty1:qty2)",
                                   R"(=SUMIF(qty1:qty3, "x"))"}) {
    EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(formula))), "error: qty: bad criterion")
        << formula;
  }
  // Database errors end the request.
  sheet.data.aggregate = [](const AggregateQuery&) -> std::expected<AggregateValues, Error> {
    throw std::runtime_error("ERROR: OFFSET must not be negative");
  };
  EXPECT_THROW(evalTokens(sheet.data, parseFormula("=SUM(qty2:qty)")), std::runtime_error);
  EXPECT_THROW(evalTokens(sheet.data, parseFormula(R"(=COUNTIF(qty1:qty, ">1"))")),
               std::runtime_error);
}

// TODAY is the database's date, asked once however many cells of one
// load use it.
TEST(SheetAggregates, TodayAsksOnce) {
  TestSheet sheet;
  EXPECT_EQ(show(evalTokens(sheet.data, parseFormula(R"(=CONCAT(TODAY(), " ", today()))"))),
            "2026-12-16 2026-12-16");
  EXPECT_EQ(show(evalTokens(sheet.data, parseFormula("=TODAY()"))), "2026-12-16");
  EXPECT_EQ(sheet.datesAsked, 1);
}

}  // namespace
}  // namespace dbsheet::formula
