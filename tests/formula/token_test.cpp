/*
 * Checks parseFloat from both sides: which texts it takes as numbers and with what value, and what
 * message it gives for those it refuses. One table drives the accepted and refused forms, NaN gets
 * a loop of its own, and a second test compares the error texts.
 */
#include "formula/token.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace dbsheet::formula {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The numbers the database returns for aggregates.
TEST(ParseFloat, Forms) {
  struct Case {
    std::string_view text;
    bool numeric;
    double value;
  };
  // A hexadecimal form scales by a power of two: 0X1.8P1 is 1.5 * 2 = 3. The two ends of the range
  // differ: 1e-400 underflows to an accepted 0, while 1e400 is refused, although the text inf is
  // accepted.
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
      // Beyond the double range.
      {"1e400", false, 0},
      {"-1e400", false, 0},
  };
  for (const Case& c : cases) {
    auto n = parseFloat(c.text);
    EXPECT_EQ(n.has_value(), c.numeric) << "text: '" << c.text << "'";
    if (n) {
      EXPECT_EQ(*n, c.value) << "text: '" << c.text << "'";
    }
  }
  // NaN is unequal to itself, so the EXPECT_EQ above could never pass for it.
  for (std::string_view nan : {"nan", "NaN", "NAN"}) {
    auto n = parseFloat(nan);
    ASSERT_TRUE(n) << nan;
    EXPECT_TRUE(std::isnan(*n)) << nan;
  }
}

TEST(ParseFloat, ErrorsNameTheText) {
  EXPECT_EQ(parseFloat("abc").error(), R"("abc" is not a number: invalid syntax)");
  EXPECT_EQ(parseFloat("").error(), R"("" is not a number: invalid syntax)");
  EXPECT_EQ(parseFloat("1e999").error(), R"("1e999" is too large a number: value out of range)");
}

}  // namespace
}  // namespace dbsheet::formula
