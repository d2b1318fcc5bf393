// Read-only relations in the grid and the new-row form: a column whose
// readOnly says why shows its value as text, the header names the reason
// once beside its table, and the new-row form has no field for it. The
// writable table beside it keeps its controls.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "views/sheet.h"

namespace dbsheet::views {
namespace {

using testing::col;
using testing::count;
using testing::val;

Column readOnly(std::string name, std::string why) {
  Column c = col(std::move(name));
  c.readOnly = std::move(why);
  return c;
}

// A writable base table joined to a view.
Sheet tableAndView() {
  Sheet s;
  s.id = 3;
  s.tableNames = {"test.orders", "test.big <orders>"};
  s.rowCount = 1;
  s.cells = {{{val("1")}, {val("open")}}, {{val("a & b")}}};
  return s;
}

const std::vector<std::vector<Column>> kCols = {
    {col("id", true), col("status")},
    {readOnly("note", "view")},
};

TEST(ReadOnlyTest, GridShowsTextAndTheReasonOnce) {
  std::string out;
  sheetTable(out, tableAndView(), kCols, 3, std::nullopt);
  EXPECT_NE(out.find(R"(<th colspan="2">test.orders</th>)"
                     R"(<th colspan="1">test.big &lt;orders&gt; )"
                     R"(<span class="tag read-only-marker">view: read-only</span></th>)"),
            std::string::npos)
      << out;
  // The page makes no field under a header marked read-only.
  EXPECT_NE(out.find(R"(<td><span>a &amp; b</span></td>)"), std::string::npos) << out;
  EXPECT_EQ(count(out, " data-read-only"), 1u);
  EXPECT_NE(out.find(R"(data-table="test.big &lt;orders&gt;" data-col="note" data-read-only)"),
            std::string::npos)
      << out;
  // Sorting and filtering stay on every header.
  EXPECT_EQ(count(out, "/set-column-prefs\" hx-vals"), 3u);
}

TEST(ReadOnlyTest, CellSentAloneIsTextToo) {
  std::string out;
  tableCell(out, "test.v", readOnly("note", "no primary key"), 0, val("x"), "refused");
  EXPECT_EQ(out, R"(<span class="read-only">x</span>)");
}

TEST(ReadOnlyTest, NewRowFormHasNoFieldForAReadOnlyTable) {
  std::string out;
  newRow(out, tableAndView().tableNames, "", kCols, 3, {}, -1);
  EXPECT_EQ(count(out, "<input name=\"column-"), 2u);
  EXPECT_EQ(out.find("column-test.big"), std::string::npos);
  EXPECT_NE(out.find(R"(<td style="border-bottom: none" class="read-only"></td>)"),
            std::string::npos);
}

}  // namespace
}  // namespace dbsheet::views
