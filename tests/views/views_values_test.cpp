// Long and binary values in the markup: a cell holding a preview gets a
// field that sends nothing (no name, no request of its own), so the preview
// can never be posted as the value; the editor holds the whole value as the
// text area's text, its first newline kept, and a binary value gets no text
// area at all.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "views/sheet.h"
#include "views/values.h"

namespace dbsheet::views {
namespace {

using testing::col;
using testing::count;
using testing::val;

Cell preview(std::string shown) {
  Cell c = val(std::move(shown));
  c.preview = true;
  return c;
}

TEST(ValuesView, PreviewCellSendsNothing) {
  Sheet s;
  s.tableNames = {"d.doc"};
  s.rowCount = 2;
  s.cells = {{{val("1"), val("2")}, {val("short"), preview("long <start>…")}}};
  std::string out;
  sheetTable(out, s, {{col("id", true), col("body")}}, 2, std::nullopt);
  // Row 1's cell is marked as a preview: the page makes it a read-only
  // field, never one that posts its value.
  EXPECT_NE(out.find(R"(<td class="preview"><span>long &lt;start&gt;…</span></td>)"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "preview"), 1u) << out;
  // The same cell sent alone (the answer of a save) is that read-only field.
  std::string alone;
  tableCell(alone, "d.doc", col("body"), 1, preview("long <start>…"), std::nullopt);
  EXPECT_EQ(alone,
            R"(<input class="cell-preview" readonly data-table-name="d.doc" data-col-name="body" )"
            R"(title="A long value, shown in part: F2 or a double click opens it whole" )"
            R"(value="long &lt;start&gt;…" size="1">)");
  // The key cell of the same row is whole and sends its key as before.
  EXPECT_EQ(count(out, "name=\"pk-d.doc id\""), 2u) << out;
}

TEST(ValuesView, EditorHoldsTheWholeText) {
  struct Case {
    const char* name;
    bool notNull;
    std::string text;
    std::string want;  // in the markup
  };
  const std::array<Case, 4> cases = {{
      {"first newline kept", true, "\nline 2",
       "spellcheck=\"false\" placeholder=\"NULL\">\n\nline 2</textarea>"},
      {"escaped", true, "</textarea><b>", "&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"the empty text", true, "", ">\n&#34;&#34;</textarea>"},
      {"NULL", false, "", "placeholder=\"NULL\">\n</textarea>"},
  }};
  for (const auto& c : cases) {
    EditorView v{"d.doc", "body", "text", 4, {{"id", "7"}}, c.notNull, c.text, "abc", 0, ""};
    std::string out;
    cellEditor(out, v);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(R"(name="pk-d.doc id" value="7")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(name="expected_md5" value="abc")"), std::string::npos) << out;
    EXPECT_NE(out.find("cell-editor-save"), std::string::npos) << out;
  }
}

TEST(ValuesView, BinaryEditorOffersFilesNotText) {
  EditorView v{"d.doc", "data", "bytea", 0, {{"id", "1"}}, true, "", "abc", 102400, "89504e47"};
  std::string out;
  cellEditor(out, v);
  EXPECT_EQ(out.find("<textarea"), std::string::npos) << out;
  EXPECT_NE(out.find("102400 bytes, starting <code>89504e47…</code>"), std::string::npos) << out;
  EXPECT_NE(out.find("cell-editor-download"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(type="file" name="file")"), std::string::npos) << out;
  // NULL: nothing to download, a file can still be uploaded.
  v.notNull = false;
  out.clear();
  cellEditor(out, v);
  EXPECT_EQ(out.find("cell-editor-download"), std::string::npos) << out;
  EXPECT_NE(out.find("cell-editor-upload"), std::string::npos) << out;
}

}  // namespace
}  // namespace dbsheet::views
