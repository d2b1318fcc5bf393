// Which values meet a SUMIF/COUNTIF criterion, over values in memory (the
// database side of the same rules is in tests/sheets/aggregates_test.cpp).
#include "formula/criteria.h"

#include <gtest/gtest.h>

#include <string>

#include "formula/value.h"

namespace dbsheet::formula {
namespace {

Value text(std::string t) { return Value::text_(std::move(t)); }
Value num(double n) { return Value::number_(n); }

TEST(Criteria, WhichValuesMeetThem) {
  struct Case {
    Value criterion;
    Value value;
    bool met;
  };
  const Case cases[] = {
      // Numbers, written or given.
      {text(">5"), num(6), true},
      {text(">5"), num(5), false},
      {text("<=5"), num(5), true},
      {text("=5"), num(5), true},
      {num(5), num(5), true},
      {text("5"), num(5), true},
      {text(">5"), text("9"), false},  // a number criterion meets no text
      {text(">5"), Value{}, false},    // nor a blank
      {text("<>5"), text("x"), true},  // but "not 5" meets everything else
      {text("<>5"), Value{}, true},
      {text("<>5"), num(5), false},
      // Texts: letter case ignored, wildcards, ~ escaping them.
      {text("apple"), text("APPLE"), true},
      {text("apple"), text("apples"), false},
      {text("ap*"), text("Apricot"), true},
      {text("?pple"), text("apple"), true},
      {text("?pple"), text("pple"), false},
      {text("?x"), text("\xC3\xA9x"), true},  // ? is one character, not one byte
      {text("5~*"), text("5*"), true},
      {text("5~*"), text("55"), false},
      {text("~~"), text("~"), true},
      {text("<>apple"), text("Apple"), false},
      {text("<>apple"), Value{}, true},
      {text(">m"), text("Nut"), true},
      {text(">m"), text("apple"), false},
      {text("apple"), num(1), false},
      // Blanks.
      {text(""), Value{}, true},
      {text(""), text(""), true},
      {text(""), num(0), false},
      {text("="), Value{}, true},
      {text("<>"), Value{}, false},
      {text("<>"), num(0), true},
      // Truth values and dates.
      {Value::boolean(true), Value::boolean(true), true},
      {text("=FALSE"), Value::boolean(false), true},
      {text("TRUE"), num(1), false},
      {text(">2024-01-31"), Value::date(*dayFromIsoDate("2024-02-01")), true},
      {text(">2024-01-31"), Value::date(*dayFromIsoDate("2024-01-31")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(criterionMet(parseCriterion(c.criterion), c.value), c.met)
        << "criterion " << displayText(c.criterion) << ", value " << displayText(c.value);
  }
}

}  // namespace
}  // namespace dbsheet::formula
