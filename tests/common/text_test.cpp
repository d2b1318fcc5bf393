#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dbsheet {
namespace {

TEST(ParseInt, ValuesAndRefusals) {
  struct Case {
    std::string text;
    std::expected<int64_t, std::string> want;
  };
  // The limits are pinned from both sides: INT64_MAX and INT64_MIN must parse, and the numbers one
  // past them must be refused.
  const Case cases[] = {
      {"0", 0},
      {"-17", -17},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::unexpected("\"\" is not a whole number: invalid syntax")},
      {"-", std::unexpected("\"-\" is not a whole number: invalid syntax")},
      {"1e3", std::unexpected("\"1e3\" is not a whole number: invalid syntax")},
      {" 7", std::unexpected("\" 7\" is not a whole number: invalid syntax")},
      {"9223372036854775808",
       std::unexpected("\"9223372036854775808\" is too large a whole number: value out of range")},
      {"-9223372036854775809",
       std::unexpected("\"-9223372036854775809\" is too small a whole number: value out of range")},
  };
  // Whole std::expected values are compared, so a changed message fails just as a wrong number
  // does.
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
}

// Regression: a value's carriage returns reached the page raw, which an
// HTML parser reads as line feeds, so a CRLF value came back from the grid
// (copied, or expected by an edit) as LF.
TEST(AppendEscaped, MarkupCharactersAndCarriageReturns) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&#34;c&#39;"},
      {"one\r\ntwo\rthree\nfour", "one&#13;\ntwo&#13;three\nfour"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeHTML(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace dbsheet
