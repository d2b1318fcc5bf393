/*
 * Checks how formula text becomes tokens, how references and ranges are read and written, and how
 * tokens are shifted by a row offset and turned back into text. Most tests walk a table and name
 * the failing input in the message. An ASSERT guards each size or result that the next lines index
 * or dereference, and a failed one ends that test, so its later cases do not run. The later tests
 * chain the calls: parseFormula feeds translateTokens, and toFormula or toStoredFormula renders
 * the result.
 */
#include "formula/formula.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace dbsheet::formula {
namespace {

// The largest row index. An open range end reads as this value, and a shift stops at it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseFormula, PlainValuesAndFormulas) {
  // The empty text: one non-numeric token with an empty value.
  auto empty = parseFormula("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], fromString(""));
  EXPECT_FALSE(empty[0].isNumeric);

  // No tokens at all, unlike the empty text above, so the two can still be told apart when
  // rendered.
  EXPECT_TRUE(parseFormula("=").empty());

  auto plain = parseFormula("12");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].isNumeric);
  EXPECT_EQ(plain[0].tFloat, 12);

  // A blank before "=" makes a plain value.
  auto blank = parseFormula(" =1+2");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].tValue, " =1+2");

  auto sum = parseFormula("=1+2");
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_EQ(sum[0], fromString("1"));
  EXPECT_EQ(sum[1].tValue, "+");
  EXPECT_FALSE(sum[1].isNumeric);
  EXPECT_EQ(sum[2], fromString("2"));

  // Only Number tokens are decoded; a reference stays a tokenizer token.
  auto ref = parseFormula("=price2*1E+3");
  // Three tokens, because the plus sign in 1E+3 belongs to the number and is no operator.
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_EQ(ref[0], (Token{.tValue = "price2", .tType = "Operand", .tSubType = "Range"}));
  EXPECT_EQ(ref[2].tFloat, 1000);
}

TEST(ParseColumnAndIndex, SplitsTrailingDigits) {
  struct Case {
    std::string_view ref;
    int64_t defaultIndex;
    std::string_view column;
    int64_t index;
  };
  // The default counts only when the reference has no trailing digits: "price0" gets its 0 from
  // the text, and "qty5" gives 5 despite kMax. Only the last run of digits is split off, so "a1b2"
  // keeps its 1 in the column.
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
  };
  for (const Case& c : cases) {
    auto got = parseColumnAndIndex(c.ref, c.defaultIndex);
    ASSERT_TRUE(got) << c.ref << ": " << got.error();
    EXPECT_EQ(got->column, c.column) << c.ref;
    EXPECT_EQ(got->index, c.index) << c.ref;
  }
}

TEST(ParseColumnAndIndex, BadRowIndex) {
  // With a default of 0, missing digits are an error, though a written 0 is accepted. The third
  // reference is one past kMax, so it no longer fits an int64_t.
  for (std::string_view ref : {"price", "", "qty9223372036854775808", "qty99999999999999999999"}) {
    auto got = parseColumnAndIndex(ref, 0);
    ASSERT_FALSE(got) << ref;
    EXPECT_EQ(got.error(), "invalid row index in " + std::string(ref));
  }
}

TEST(ParseRange, CellsAndRanges) {
  struct Case {
    std::string_view range;
    std::string_view column;
    int64_t first, last;
  };
  // Beside a colon, a missing start row reads as 1 and a missing end row as kMax. A single cell is
  // both ends of its range.
  const Case cases[] = {
      {"qty3", "qty", 3, 3},
      {"qty2:qty5", "qty", 2, 5},
      {"qty:qty", "qty", 1, kMax},
      {"qty3:qty", "qty", 3, kMax},
      {"qty:qty4", "qty", 1, 4},
      {"qty5:qty2", "qty", 5, 2},  // allowed here; the database rejects the negative count
      {"orders.qty1:orders.qty9", "orders.qty", 1, 9},
  };
  for (const Case& c : cases) {
    auto got = parseRange(c.range);
    ASSERT_TRUE(got) << c.range << ": " << got.error();
    EXPECT_EQ(got->column, c.column) << c.range;
    EXPECT_EQ(got->first, c.first) << c.range;
    EXPECT_EQ(got->last, c.last) << c.range;
  }
}

TEST(ParseRange, Errors) {
  struct Case {
    std::string_view range;
    std::string_view error;
  };
  // Without a colon there is no open end, so a bare "qty" fails. Columns are compared as written:
  // "orders.qty" and "qty" differ.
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

TEST(UnparseRange, OneCellOrTwo) {
  EXPECT_EQ(unparseRange("qty", 3, 3), "qty3");
  EXPECT_EQ(unparseRange("qty", 2, 5), "qty2:qty5");
  EXPECT_EQ(unparseRange("qty", -1, 2), "qty-1:qty2");
  // An open end is written out as digits, so "qty:qty" does not come back in its short form.
  EXPECT_EQ(unparseRange("qty", 1, kMax), "qty1:qty9223372036854775807");
}

TEST(ToFormula, RoundTrips) {
  struct Case {
    std::string_view formula;
    std::string_view rendered;
  };
  // Spaces around arguments are lost and quotes inside texts are doubled again. Numbers keep their
  // spelling: 1E+3 does not become 1000.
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

// The source is passed too, because the single token of "=price2" alone would render as a plain
// value.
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
  // The source is still the unshifted text: it decides only whether "=" is kept, while the row
  // comes from the tokens.
  EXPECT_EQ(toStoredFormula("=price2", *shifted), "=price3");
}

TEST(TranslateTokens, MovesEveryReference) {
  struct Case {
    std::string_view formula;
    int64_t offset;
    std::string_view translated;
  };
  // Ranges are parsed and written anew, so even an offset of 0 spells out open bounds. For
  // "qty3:qty" by 5, the start becomes 3+5=8 and the end stays at kMax. Nothing stops a shift at
  // row 1: 1-2 gives "qty-1".
  const Case cases[] = {
      {"=qty1+qty2:qty4", 2, "=qty3+qty4:qty6"},
      {"=SUM(qty:qty)", 0, "=SUM(qty1:qty9223372036854775807)"},
      {"=SUM(qty3:qty)", 5, "=SUM(qty8:qty9223372036854775807)"},  // an open end stays open
      {"=SUM(qty3:qty)", -1, "=SUM(qty2:qty9223372036854775807)"},
      {"=qty5*2", -3, "=qty2*2"},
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
  auto before = tokens;
  ASSERT_TRUE(translateTokens(tokens, 4));
  EXPECT_EQ(tokens, before);

  EXPECT_EQ(translateTokens(parseFormula("=a1:b2+1"), 1).error(),
            "ranges must be for a single column");
  // A lone column has no row to move, whereas "qty:qty" can be shifted.
  EXPECT_EQ(translateTokens(parseFormula("=qty+1"), 1).error(), "invalid row index in qty");
}

}  // namespace
}  // namespace dbsheet::formula
