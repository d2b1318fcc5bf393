// Cells as the grid's preview columns deliver them: a text one character
// past the limit is cut to the limit on a character boundary and marked; a
// bytea shows its size and first bytes and is always marked, since its
// shown text is not its value; key columns are never cut.
#include "sheets/preview.h"

#include <gtest/gtest.h>

#include <array>

#include "sql/preview.h"

namespace dbsheet {
namespace {

Column col(std::string type, bool key = false) {
  Column c;
  c.name = "c";
  c.dataType = std::move(type);
  c.isPrimaryKey = key;
  return c;
}

std::string times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PreviewCell, CutsLongTextsOnCharacterBoundaries) {
  const size_t n = sql::kPreviewChars;
  struct Case {
    std::string name, in;
    Column column;
    std::string value;
    bool preview;
  };
  const std::array<Case, 8> cases = {{
      {"short", "abc", col("text"), "abc", false},
      {"exactly the limit", times("a", n), col("text"), times("a", n), false},
      {"one past", times("a", n + 1), col("text"), times("a", n) + "…", true},
      // Two bytes a character: more bytes than the limit, not more characters.
      {"multibyte at the limit", times("é", n), col("text"), times("é", n), false},
      {"multibyte past", times("é", n + 1), col("text"), times("é", n) + "…", true},
      {"four-byte past", times("😀", n + 1), col("jsonb"), times("😀", n) + "…", true},
      {"key column never cut", times("k", n + 50), col("text", true), times("k", n + 50), false},
      {"bytea size and start", "3 616263", col("bytea"), "3 bytes: 616263", true},
  }};
  for (const auto& c : cases) {
    Cell got = previewCell(c.in, true, c.column);
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.preview, c.preview) << c.name;
    EXPECT_TRUE(got.notNull) << c.name;
  }
  EXPECT_EQ(previewCell("102400 89504e470d0a1a0a0000000d49484452", true, col("bytea")).value,
            "100 KB: 89504e470d0a1a0a0000000d49484452…");
  // NULL stays NULL, never a preview, for any type.
  EXPECT_EQ(previewCell("", false, col("bytea")), Cell{});
  EXPECT_EQ(previewCell("", false, col("text")), Cell{});
}

TEST(PreviewCell, SizesForPeople) {
  struct Case {
    int64_t bytes;
    const char* shown;
  };
  const std::array cases = {
      Case{0, "0 bytes"},    Case{1, "1 byte"},       Case{1023, "1023 bytes"},
      Case{1024, "1 KB"},    Case{1536, "1.5 KB"},    Case{102400, "100 KB"},
      Case{1048576, "1 MB"}, Case{2621440, "2.5 MB"}, Case{10485760 + 1, "10 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(showSize(c.bytes), c.shown) << c.bytes;
}

TEST(PreviewCell, ShortTextKeepsWholeCharacters) {
  EXPECT_EQ(shortText("abc", 3), "abc");
  EXPECT_EQ(shortText("abcd", 3), "abc…");
  EXPECT_EQ(shortText("ééé", 2), "éé…");
}

}  // namespace
}  // namespace dbsheet
