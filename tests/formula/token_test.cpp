/*
 * Checks the conversions between doubles, text and value tokens. Formatted numbers are compared
 * with exact strings and also fed back through the parser, and text is turned into tokens whose
 * fields are checked one by one. The last tests fix the wording of parse errors and the whole
 * tokens built from a float or a bool.
 */
#include "formula/token.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace dbsheet::formula {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fifteen significant digits, as spreadsheets show numbers, so binary noise
// (0.1 + 0.2, sums of money) never shows.
TEST(FormatFloat, FifteenDigitsWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  // 0.1 + 0.2 is stored as 0.30000000000000004, which is 0.3 at fifteen digits. 123456789012345678
  // rounds to 123456789012346 and is padded with three zeros instead of an exponent. 5e-324 is
  // stored as about 4.94065645841247e-324, so 323 zeros stand between the point and its first
  // digit.
  const Case cases[] = {
      {3, "3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.3"},
      {2.97 + 2.97, "5.94"},
      {5.9399999999999995, "5.94"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {123456789012345678.0, "123456789012346000"},
      {0.1 + 0.7, "0.8"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.001, "0.001"},
      {100, "100"},
      {1234.5, "1234.5"},
      {7.0 / 3.0, "2.33333333333333"},
      {123456789012, "123456789012"},
      {0, "0"},
      {-0.0, "-0"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
      {5e-324, "0." + std::string(323, '0') + "494065645841247"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFloat(c.value), c.text) << "value: " << c.value;
  }
}

TEST(FormatFloat, LargestDoubleHasAllItsDigits) {
  std::string text = formatFloat(std::numeric_limits<double>::max());
  // The largest double is about 1.79769313486232e308, a number of 309 digits: fifteen significant
  // ones and 294 zeros.
  EXPECT_EQ(text, "179769313486232" + std::string(294, '0'));
}

// The text reads back within the 15th digit, and reading it back and
// formatting again changes nothing.
TEST(FormatFloat, ReadsBackWithinFifteenDigits) {
  for (double v : {0.1, 1.0 / 3.0, 6.02214076e23, 1.5e-300, -9007199254740993.0, 4.35}) {
    // ASSERT stops the test here, because `*back` below needs a value.
    auto back = parseFloat(formatFloat(v));
    ASSERT_TRUE(back) << formatFloat(v);
    // Rounding at the fifteenth digit moves a value by at most 5e-15 of its size, so a relative
    // bound of 1e-14 leaves some room.
    EXPECT_NEAR(*back, v, std::abs(v) * 1e-14) << formatFloat(v);
    EXPECT_EQ(formatFloat(*back), formatFloat(v));
  }
}

TEST(FromString, NumericText) {
  struct Case {
    std::string_view text;
    bool numeric;
    // Compared for text that is not numeric too: 0 for bad syntax, an infinity for a number that
    // is too large.
    double value;
  };
  // Hexadecimal cases scale by a power of two: 0x1p4 is 1 * 16, and 0X1.8P1 is 1.5 * 2 = 3. The
  // two ends of the range differ: 1e-400 underflows to 0 and stays numeric, 1e400 does not.
  const Case cases[] = {
      {"12", true, 12},
      {"2.5", true, 2.5},
      {"+5", true, 5},
      {"-5e3", true, -5000},
      {"1E+3", true, 1000},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"007", true, 7},
      {"0x1p4", true, 16},
      {"0X1.8P1", true, 3},
      {"-0x.8p0", true, -0.5},
      {"inf", true, kInf},
      {"-Infinity", true, -kInf},
      {"+Inf", true, kInf},
      {"1e-400", true, 0},
      // Not numeric.
      {"", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"abc", false, 0},
      {"1.2.3", false, 0},
      {"1e", false, 0},
      {"e5", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"0x10", false, 0},  // a hexadecimal literal needs its exponent
      {"1_000", false, 0},
      {"+nan", false, 0},
      {"infin", false, 0},
      {"true", false, 0},
      // Beyond the double range: not numeric, but the infinity of its sign.
      {"1e400", false, kInf},
      {"-1e400", false, -kInf},
  };
  for (const Case& c : cases) {
    Token t = fromString(c.text);
    EXPECT_EQ(t.isNumeric, c.numeric) << "text: '" << c.text << "'";
    EXPECT_EQ(t.tFloat, c.value) << "text: '" << c.text << "'";
    EXPECT_EQ(t.tValue, c.text);
    EXPECT_EQ(t.tType, "Operand");
    // The subtype is Number even for "abc", so `isNumeric` has to be read to tell numbers from
    // other text.
    EXPECT_EQ(t.tSubType, "Number");
    EXPECT_FALSE(t.isBool);
  }
  // NaN never compares equal to itself, so it cannot go through the table's EXPECT_EQ on `tFloat`.
  for (std::string_view nan : {"nan", "NaN", "NAN"}) {
    Token t = fromString(nan);
    EXPECT_TRUE(t.isNumeric) << nan;
    EXPECT_TRUE(std::isnan(t.tFloat)) << nan;
  }
}

TEST(ParseFloat, ErrorsNameTheText) {
  EXPECT_EQ(parseFloat("abc").error(), R"("abc" is not a number: invalid syntax)");
  EXPECT_EQ(parseFloat("").error(), R"("" is not a number: invalid syntax)");
  EXPECT_EQ(parseFloat("1e999").error(), R"("1e999" is too large a number: value out of range)");
}

TEST(ValueTokens, FromFloatAndFromBool) {
  // Whole tokens are compared, so a field left out of the initializer must hold its default: a
  // float leaves `isBool` unset, and a bool leaves `isNumeric` and `tFloat` unset.
  EXPECT_EQ(fromFloat(2.5), (Token{.tValue = "2.5",
                                   .tType = "Operand",
                                   .tSubType = "Number",
                                   .isNumeric = true,
                                   .tFloat = 2.5}));
  EXPECT_EQ(fromBool(true), (Token{.tValue = "true",
                                   .tType = "Operand",
                                   .tSubType = "Number",
                                   .isBool = true,
                                   .tBool = true}));
  EXPECT_EQ(fromBool(false), (Token{.tValue = "false",
                                    .tType = "Operand",
                                    .tSubType = "Number",
                                    .isBool = true,
                                    .tBool = false}));
}

}  // namespace
}  // namespace dbsheet::formula
