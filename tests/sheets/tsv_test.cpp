// Clipboard text from spreadsheets: tab-separated fields, quoted fields
// that hold tabs, newlines and quotes.
#include <gtest/gtest.h>

#include <array>

#include "sheets/paste.h"

namespace dbsheet {
namespace {

// A newline ends a row and does not open another: "a\tb\n" is one row, while the second newline of
// "a\n\nb" ends a row holding one empty field. Quotes count as delimiters when they open a field,
// so the one in 5" disk is plain text.
TEST(ParseTsv, SplitsRowsAndFields) {
  struct Case {
    const char* name;
    const char* text;
    Block want;
  };
  // In the marker case the text is six quotes: the outer two delimit the field and the inner four
  // are two doubled quotes, which leaves a field of two quote characters.
  const std::array cases = {
      Case{"empty text", "", {}},
      Case{"one value", "a", {{"a"}}},
      Case{"a 2x2 block",
           "PasteA\tPasteB\nPasteC\tPasteD",
           {{"PasteA", "PasteB"}, {"PasteC", "PasteD"}}},
      Case{"the last newline ends the last row", "a\tb\n", {{"a", "b"}}},
      Case{"CRLF line ends", "a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
      Case{"empty fields stay", "\tb\n\t", {{"", "b"}, {"", ""}}},
      Case{"an empty line is a row of one empty field", "a\n\nb", {{"a"}, {""}, {"b"}}},
      Case{"a quoted field holds tab and newline", "\"x\ty\nz\"\tnext", {{"x\ty\nz", "next"}}},
      Case{"doubled quotes inside quotes", "\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      Case{"a quote inside a field is kept", "5\" disk\tb", {{"5\" disk", "b"}}},
      Case{"an unclosed quote is kept as typed", "\"abc\tdef", {{"\"abc", "def"}}},
      Case{"a quoted pair of quotes is the empty-text marker", "\"\"\"\"\"\"", {{"\"\""}}},
      Case{"ragged rows keep their lengths", "a\tb\tc\nd", {{"a", "b", "c"}, {"d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTsv(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace dbsheet
