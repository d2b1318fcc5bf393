// JSON checked and laid out for the cell editor: a value laid out and read
// back is the same value (scalars kept as written), and a fault is found at
// the line and column where a reader would look for it.
#include "common/json.h"

#include <gtest/gtest.h>

#include <array>

namespace dbsheet::json {
namespace {

TEST(JsonPretty, LaysOutKeepingScalarsAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::array cases = {
      Case{"1", "1"},
      Case{"  \"a\\u00e9\\n\"  ", "\"a\\u00e9\\n\""},
      Case{"{}", "{}"},
      Case{"[ ]", "[]"},
      // Big and exact numbers are not rounded through a double.
      Case{"[12345678901234567890123, -0.5e-10]", "[\n  12345678901234567890123,\n  -0.5e-10\n]"},
      Case{
          R"({"a":1,"b":{"c":[true,false,null]},"d":"x"})",
          "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": [\n      true,\n      false,\n      null\n    ]\n"
          "  },\n  \"d\": \"x\"\n}"},
      Case{"{\"é\" : \"ü\"}", "{\n  \"é\": \"ü\"\n}"},
  };
  for (const auto& c : cases) {
    auto got = pretty(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << describe(got.error());
    EXPECT_EQ(*got, c.out) << c.in;
    // Laid out again, it stays as it is.
    EXPECT_EQ(pretty(*got).value_or("?"), c.out) << c.in;
  }
}

TEST(JsonPretty, FaultsSayWhereAndWhat) {
  struct Case {
    const char* in;
    const char* message;
  };
  const std::array cases = {
      Case{"", "expected a value, found the end of the text at line 1, column 1"},
      Case{"{\"a\": 1,}", "expected a key in double quotes, found \"}\" at line 1, column 9"},
      Case{"{\n  \"a\": 1\n  \"b\": 2\n}",
           "expected \",\" or \"}\", found \"\"\" at line 3, column 3"},
      Case{"{\"a\" 1}", "expected \":\" after the key, found \"1\" at line 1, column 6"},
      Case{"[1, 2", "expected \",\" or \"]\", found end of text at line 1, column 6"},
      // Columns count characters, not bytes.
      Case{"[\"ééé\", tru]", "expected a value, found \"t\" at line 1, column 9"},
      Case{"\"open", "a string is not closed at line 1, column 1"},
      Case{"\"a\tb\"",
           "a control character (a line break, a tab) must be escaped at line 1, column 3"},
      Case{"\"\\x\"", "unknown escape \\x at line 1, column 3"},
      Case{"\"\\u12g4\"", "\\u must be followed by four hex digits at line 1, column 6"},
      Case{"01", "unexpected \"1\" after the value at line 1, column 2"},
      Case{"1.", "expected a digit after the decimal point, found end of text at line 1, column 3"},
      Case{"-", "expected a digit, found end of text at line 1, column 2"},
      Case{"{} {}", "unexpected \"{\" after the value at line 1, column 4"},
      Case{"NaN", "expected a value, found \"N\" at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto got = pretty(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(describe(got.error()), c.message) << c.in;
  }
}

TEST(JsonPretty, DeepNestingIsAFaultNotACrash) {
  std::string deep(100000, '[');
  auto got = pretty(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what, "the value is nested too deeply");
}

}  // namespace
}  // namespace dbsheet::json
