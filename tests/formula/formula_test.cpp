/*
 * Checks the text side of formulas: how a formula splits into tokens, how references and ranges
 * are read, and how tokens turn back into text. Most tests walk a table of inputs and expected
 * results and add the input to the failure message, so a failing row can be found. parseFormula
 * feeds the later steps: its tokens go to toFormula directly or through translateTokens first,
 * while toStoredFormula also needs the source text. No sheet is set up and nothing is evaluated
 * here.
 */
#include "formula/formula.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dbsheet::formula {
namespace {

// Doubles as the end of a range left open and as the largest row that can be written, so qty:qty
// ends at the same row as qty1:qty9223372036854775807.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Only a leading = makes a formula. The blank before it in " =1+2" is enough to keep the whole
// string one text token.
TEST(ParseFormula, PlainValuesAndFormulas) {
  // A plain value is one text token holding it, the empty text included.
  for (std::string_view text : {"", "12", " =1+2"}) {
    auto plain = parseFormula(text);
    // Asserted rather than expected, because plain[0] must not be read from an empty vector.
    ASSERT_EQ(plain.size(), 1u) << text;
    EXPECT_EQ(plain[0],
              (Token{.tValue = std::string(text), .tType = "Operand", .tSubType = "Text"}));
  }
  // No tokens at all, unlike the empty string, which gives one empty text token. The rendering
  // tests rely on this difference to get "=" and "" back.
  EXPECT_TRUE(parseFormula("=").empty());

  // The + belongs to the exponent, so this is three tokens and not five.
  auto ref = parseFormula("=price2*1E+3");
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_EQ(ref[0], (Token{.tValue = "price2", .tType = "Operand", .tSubType = "Range"}));
  EXPECT_EQ(ref[2], (Token{.tValue = "1E+3", .tType = "Operand", .tSubType = "Number"}));
}

// Only the last run of digits is the row, so a1b2 is column a1b, row 2. The default index applies
// just when there are no digits: qty with default kMax gives kMax, but qty5 gives 5.
TEST(ParseColumnAndIndex, SplitsTrailingDigits) {
  struct Case {
    std::string_view ref;
    int64_t defaultIndex;
    std::string_view column;
    int64_t index;
  };
  const Case cases[] = {
      {"price07", 0, "price", 7},
      {"price0", 0, "price", 0},
      {"orders.qty12", 0, "orders.qty", 12},
      {"a1b2", 0, "a1b", 2},
      {"qty", 1, "qty", 1},
      {"qty", kMax, "qty", kMax},
      {"qty5", kMax, "qty", 5},
      {"42", 0, "", 42},
      {"qty9223372036854775807", 0, "qty", kMax},
      // A bracketed name ends where its row begins.
      {"[address2]21", 0, "[address2]", 21},
      {"[q1]", 5, "[q1]", 5},
      // $ marks are no part of the name.
      {"$price$7", 0, "price", 7},
      {"orders.qty$2", 0, "orders.qty", 2},
      {"$qty", kMax, "qty", kMax},
  };
  for (const Case& c : cases) {
    auto got = parseColumnAndIndex(c.ref, c.defaultIndex);
    ASSERT_TRUE(got) << c.ref << ": " << got.error();
    EXPECT_EQ(got->column, c.column) << c.ref;
    EXPECT_EQ(got->index, c.index) << c.ref;
  }
}

// With a default of 0 a missing row is an error, yet a written 0 is accepted, as price0 shows
// above. A row one past kMax is refused, not clamped.
TEST(ParseColumnAndIndex, BadRowIndex) {
  for (std::string_view ref : {"price", "", "qty9223372036854775808", "qty99999999999999999999"}) {
    auto got = parseColumnAndIndex(ref, 0);
    ASSERT_FALSE(got) << ref;
    EXPECT_EQ(got.error(), "invalid row index in " + std::string(ref));
  }
}

// Inside a range a missing first row becomes 1 and a missing last row kMax, so qty3:qty is 3 to
// kMax. A single cell has first equal to last. A colon within brackets does not split the range.
TEST(ParseRange, CellsAndRanges) {
  struct Case {
    std::string_view range;
    std::string_view column;
    // first may be greater than last: parseRange does not swap the ends, so callers must order
    // them.
    int64_t first, last;
  };
  const Case cases[] = {
      {"qty3", "qty", 3, 3},
      {"qty2:qty5", "qty", 2, 5},
      {"qty:qty", "qty", 1, kMax},
      {"qty3:qty", "qty", 3, kMax},
      {"qty:qty4", "qty", 1, 4},
      {"qty5:qty2", "qty", 5, 2},  // as written; the evaluator reads it as qty2:qty5
      {"orders.qty1:orders.qty9", "orders.qty", 1, 9},
      // Brackets hold names that end in digits or hold blanks and dots.
      {"[address2]21", "[address2]", 21, 21},
      {"[address2]:[address2]", "[address2]", 1, kMax},
      {"orders.[Unit Price]1:orders.[Unit Price]3", "orders.[Unit Price]", 1, 3},
      {"[a:b]2", "[a:b]", 2, 2},
  };
  for (const Case& c : cases) {
    auto got = parseRange(c.range);
    ASSERT_TRUE(got) << c.range << ": " << got.error();
    EXPECT_EQ(got->column, c.column) << c.range;
    EXPECT_EQ(got->first, c.first) << c.range;
    EXPECT_EQ(got->last, c.last) << c.range;
  }
}

// A lone name has no open end to fill in and fails, although qty:qty is valid. Columns are
// compared with their table prefix, so orders.qty1:qty9 counts as two columns. A bad row is
// reported with the end it stands in, not with the whole range.
TEST(ParseRange, Errors) {
  struct Case {
    std::string_view range;
    std::string_view error;
  };
  const Case cases[] = {
      {"qty", "invalid row index in qty"},
      {"a1:a2:a3", "invalid range"},
      {"a1:b2", "ranges must be for a single column"},
      {"orders.qty1:qty9", "ranges must be for a single column"},
      {"a99999999999999999999:a1", "invalid row index in a99999999999999999999"},
      {"a1:a99999999999999999999", "invalid row index in a99999999999999999999"},
  };
  for (const Case& c : cases) {
    auto got = parseRange(c.range);
    ASSERT_FALSE(got) << c.range;
    EXPECT_EQ(got.error(), c.error) << c.range;
  }
}

// Brackets, which parseColumnAndIndex and parseRange leave on the column, are removed here, and a
// doubled ]] inside them stands for one ].
TEST(NameParts, DotsOutsideBrackets) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(nameParts("qty"), Parts{"qty"});
  EXPECT_EQ(nameParts("test.orders.total"), (Parts{"test", "orders", "total"}));
  EXPECT_EQ(nameParts("test.[Order Details].[Unit.Price]"),
            (Parts{"test", "Order Details", "Unit.Price"}));
  EXPECT_EQ(nameParts("[a]]b]"), Parts{"a]b"});
}

// The text is rebuilt from tokens alone, so blanks between arguments are lost while quotes inside
// a text are doubled again.
TEST(ToFormula, RoundTrips) {
  struct Case {
    std::string_view formula;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"=SUM(qty1:qty3)*2", "=SUM(qty1:qty3)*2"},
      {"=(1+2)", "=(1+2)"},
      {R"(="a""b"&"c")", R"(="a""b"&"c")"},
      {"=SUM( qty1 , 2 )", "=SUM(qty1,2)"},
      {"=-2+1E+3", "=-2+1E+3"},
      {"=IF((a1<=2),\"x\",-b1)", "=IF((a1<=2),\"x\",-b1)"},
      {"=", "="},
      // One token renders without "=": a plain value stays plain.
      {"=price2", "price2"},
      {"hello", "hello"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toFormula(parseFormula(c.formula)), c.rendered) << c.formula;
  }
}

// toFormula drops the = of a one-token formula, which would turn =price2 into plain text once
// stored. The source is passed along so that its leading = can decide.
TEST(ToStoredFormula, OneTokenFormulaStaysAFormula) {
  struct Case {
    std::string_view source;
    std::string_view stored;
  };
  const Case cases[] = {
      {"=price2", "=price2"}, {"=5", "=5"}, {R"(="a""b")", R"(="a""b")"},
      {"=1+2", "=1+2"},       {"=", "="},   {"price2", "price2"},
      {"42", "42"},           {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toStoredFormula(c.source, parseFormula(c.source)), c.stored) << c.source;
  }
  // And after a shift, as fill-down does it.
  auto shifted = translateTokens(parseFormula("=price2"), 1);
  ASSERT_TRUE(shifted);
  // The source is still the unshifted text: the row 3 comes from the tokens, and only the = comes
  // from the source.
  EXPECT_EQ(toStoredFormula("=price2", *shifted), "=price3");
}

// The offset is added to each row that is written out and has no $ before it. In SUM(qty3:qty)
// moved by 5 just the 3 changes, to 8. At the top, rows stop at kMax: 9223372036854775806 moved by
// 5 gives 9223372036854775807.
TEST(TranslateTokens, MovesEveryReference) {
  struct Case {
    std::string_view formula;
    int64_t offset;
    std::string_view translated;
  };
  const Case cases[] = {
      {"=qty1+qty2:qty4", 2, "=qty3+qty4:qty6"},
      // A whole column stays whole, and an open end open (a filled
      // share of a total used to become a shrinking sum).
      {"=total1/SUM(total:total)", 11, "=total12/SUM(total:total)"},
      {"=SUM(qty3:qty)", 5, "=SUM(qty8:qty)"},
      {"=SUM(qty3:qty)", -1, "=SUM(qty2:qty)"},
      {"=[q1]2+orders.[Unit Price]2", 1, "=[q1]3+orders.[Unit Price]3"},
      {"=qty5*2", -3, "=qty2*2"},
      // A row written with $ stays; a $ before the name is kept as written.
      {"=qty2/qty$1", 3, "=qty5/qty$1"},
      {"=SUM(qty$1:qty2)", 4, "=SUM(qty$1:qty6)"},
      {"=$qty2+$qty$3", 1, "=$qty3+$qty$3"},
      {"=qty1+1", -2, "=qty-1+1"},
      {"=\"qty1\"&5", 3, "=\"qty1\"&5"},  // texts and numbers do not move
      {"=SUM(qty1:qty9223372036854775806)", 5, "=SUM(qty6:qty9223372036854775807)"},  // saturates
      {"=qty9223372036854775800+1", 100, "=qty9223372036854775807+1"},
  };
  for (const Case& c : cases) {
    auto got = translateTokens(parseFormula(c.formula), c.offset);
    ASSERT_TRUE(got) << c.formula << ": " << got.error();
    EXPECT_EQ(toFormula(*got), c.translated) << c.formula << " by " << c.offset;
  }
}

TEST(TranslateTokens, LeavesInputAndPassesErrors) {
  auto tokens = parseFormula("=qty1+2");
  // A separate copy, so that a change made to the input tokens in place would show in the
  // comparison below.
  auto before = tokens;
  ASSERT_TRUE(translateTokens(tokens, 4));
  EXPECT_EQ(tokens, before);

  EXPECT_EQ(translateTokens(parseFormula("=a1:b2+1"), 1).error(),
            "ranges must be for a single column");
  // Outside a range a column without a row is an error even when shifting, whereas total:total
  // passes through unchanged.
  EXPECT_EQ(translateTokens(parseFormula("=qty+1"), 1).error(), "invalid row index in qty");
}

}  // namespace
}  // namespace dbsheet::formula
