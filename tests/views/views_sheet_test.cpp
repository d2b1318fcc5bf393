/*
 * Checks the HTML of the grid, from single headers and cells up to whole sheets. The render
 * helpers wrap the writers that fill a string, and the small goldens fix the markup of each piece.
 * The sheet tests then build their expectations from those helpers, so a change to a header's
 * markup is mended in one golden rather than in several. Sheet data is held by table, then column,
 * then row, and the column lists follow the same table order. Later tests cover escaping, column
 * styles, load errors, incomplete data and tables that appear more than once.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/text.h"
#include "fixtures.h"
#include "views/html.h"
#include "views/sheet.h"

namespace dbsheet::views {
namespace {

using testing::col;
using testing::count;
using testing::null;
using testing::val;

// Leaves out the writer's last argument, the filter's error message, so the header comes out as it
// looks without a failed filter.
std::string renderColHeader(std::string_view table, const Column& c, const Pref& pref) {
  std::string out;
  colHeader(out, table, c, pref);
  return out;
}

// An err value stands for a refused update and turns the field's class into is-danger.
std::string renderTableCell(std::string_view table, const Column& c, int64_t row, const Cell& cell,
                            const std::optional<std::string>& err = std::nullopt) {
  std::string out;
  tableCell(out, table, c, row, cell, err);
  return out;
}

// Here i is the extra column's id and j the row, as the request's col_id and j show. The id need
// not be the column's position: the two-table sheet uses 11 for its single extra column.
std::string renderExtraCell(int64_t i, int64_t j, const SheetCell& cell) {
  std::string out;
  extraCell(out, i, j, cell);
  return out;
}

std::string renderExtraColHeader(int64_t i, std::string_view name) {
  std::string out;
  extraColHeader(out, i, name);
  return out;
}

// Builds the preference of a column that is sorted; a default Pref{} stands for one that is not.
Pref sorted(bool ascending, std::string filter = "") {
  Pref p;
  p.sortOn = true;
  p.ascending = ascending;
  p.filter = std::move(filter);
  return p;
}

// The JSON-in-attribute writer agrees with the two-step reference.
TEST(HtmlTest, JsonEscapedMatchesJsonThenHtml) {
  // The samples cover quotes, backslashes, markup, control characters and multi-byte UTF-8, each
  // of which one of the two escapings could treat differently.
  for (std::string_view text : {"", "plain.name", R"(a"b)", R"(back\slash)", "<&'>", "tab\there",
                                "nl\n\x01\x1f", "caf\xc3\xa9 \xe2\x82\xac", "\"\"\\\\"}) {
    std::string got;
    html::appendJsonEscaped(got, text);
    // The order of the two steps matters: a"b becomes a\"b as JSON and then a\&#34;b as HTML. The
    // browser undoes the HTML first and so hands valid JSON on. Escaping for HTML first would lose
    // the backslash.
    EXPECT_EQ(got, escapeHTML(jsonStringContents(text))) << text;
  }
}

TEST(ColHeaderTest, PlainColumnGolden) {
  // With the js: prefix htmx evaluates the values at the click, so hide takes the state of
  // shiftPressed at that moment. The dropdown stops click propagation, since a click in the filter
  // menu would otherwise reach the header and change the sort. The html delimiter on some literals
  // is needed because their text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(
      renderColHeader("test.orders", col("total"), Pref{}),
      R"(<th class="" data-table="test.orders" data-col="total" hx-post="/set-column-prefs" hx-vals="js:{table_name:&#34;test.orders&#34;,col_name:&#34;total&#34;,hide:shiftPressed,sorton:&#34;true&#34;,ascending:&#34;false&#34;}">)"
      R"html(<div class="col-header"><span>total</span><div class="icon-container">)html"
      R"html(<div class="dropdown is-hoverable" onclick="event.stopPropagation()"><div class="dropdown-trigger">)html"
      R"(<img src="static/icons/filter_list_FILL0_wght400_GRAD0_opsz24.svg" aria-haspopup="true" aria-controls="filter-menu-test.orders-total" class="filter-icon">)"
      R"(</div><div class="dropdown-menu" id="filter-menu-test.orders-total"><div class="dropdown-content"><div class="dropdown-item">)"
      R"(<label>Filter</label><input hx-post="/set-column-prefs" name="filter" value="" class="filter-input">)"
      R"(</div></div></div></div></div></div></th>)");
}

// The page's controls by type read these; an enum's labels are JSON, so a
// label holding a quote, a comma or markup arrives whole.
TEST(ColHeaderTest, CarriesTheTypeAndAnEnumsLabels) {
  struct Case {
    const char* name;
    Column col;
    const char* want;  // what follows the hx-vals attribute
  };
  // Column is filled by position: the second value is nullability, the third the type and the
  // seventh the enum labels. A member added to Column before these would shift their meaning.
  const std::array cases = {
      Case{"no type known", Column{"a", false, "", false, 1, "", {}, false, ""}, R"(}">)"},
      Case{"a plain type", Column{"a", false, "boolean", false, 1, "", {}, false, ""},
           R"(}" data-type="boolean">)"},
      Case{
          "an enum",
          Column{"a", false, "USER-DEFINED", false, 1, "", {"glum", "a \"b\", <c>"}, false, ""},
          R"(}" data-type="USER-DEFINED" data-labels="[&#34;glum&#34;,&#34;a \&#34;b\&#34;, &lt;c&gt;&#34;]">)"},
      Case{"an enum that takes NULL",
           Column{"a", true, "USER-DEFINED", false, 1, "", {"glum"}, false, ""},
           R"(}" data-type="USER-DEFINED" data-nullable data-labels="[&#34;glum&#34;]">)"},
      // Delete empties a cell to NULL where the column takes it.
      Case{"another type that takes NULL", Column{"a", true, "date", false, 1, "", {}, false, ""},
           R"(}" data-type="date" data-nullable>)"},
  };
  for (const auto& c : cases) {
    std::string out = renderColHeader("t.x", c.col, Pref{});
    // Tying the expected text to the div that follows proves that no further attribute comes after
    // it, so the case without a type also shows that data-type is left out.
    EXPECT_NE(out.find(std::string(c.want) + "<div class=\"col-header\">"), std::string::npos)
        << c.name << ": " << out;
  }
}

TEST(ColHeaderTest, KeyColumnSortedDescendingWithFilterGolden) {
  // The arrow shows the present order, descending, while the values sent name the next one,
  // ascending. The filter text is escaped in its field, and is-filtering marks the icon.
  EXPECT_EQ(
      renderColHeader("test.orders", col("id", true), sorted(false, "> 'a&b'")),
      R"(<th class="is-pkey" data-table="test.orders" data-col="id" hx-post="/set-column-prefs" hx-vals="js:{table_name:&#34;test.orders&#34;,col_name:&#34;id&#34;,hide:shiftPressed,sorton:&#34;true&#34;,ascending:&#34;true&#34;}">)"
      R"html(<div class="col-header"><span>id</span><div class="icon-container">)html"
      R"(<img src="/static/icons/arrow_downward_FILL0_wght400_GRAD0_opsz24.svg">)"
      R"html(<div class="dropdown is-hoverable" onclick="event.stopPropagation()"><div class="dropdown-trigger">)html"
      R"(<img src="static/icons/filter_list_FILL0_wght400_GRAD0_opsz24.svg" aria-haspopup="true" aria-controls="filter-menu-test.orders-id" class="filter-icon is-filtering">)"
      R"(</div><div class="dropdown-menu" id="filter-menu-test.orders-id"><div class="dropdown-content"><div class="dropdown-item">)"
      R"(<label>Filter</label><input hx-post="/set-column-prefs" name="filter" value="&gt; &#39;a&amp;b&#39;" class="filter-input">)"
      R"(</div></div></div></div></div></div></th>)");
}

// A click steps the sort: off -> descending -> ascending -> off.
TEST(ColHeaderTest, SortCycle) {
  struct Case {
    bool sortOn, ascending;
    std::string_view arrow;  // empty: no arrow
    std::string_view sends;
  };
  // With the sort off, the ascending flag has no effect: both settings send the same first step,
  // descending, and show no arrow.
  const Case cases[] = {
      {false, false, "", "sorton:&#34;true&#34;,ascending:&#34;false&#34;"},
      {false, true, "", "sorton:&#34;true&#34;,ascending:&#34;false&#34;"},
      {true, false, "arrow_downward", "sorton:&#34;true&#34;,ascending:&#34;true&#34;"},
      {true, true, "arrow_upward", "sorton:&#34;false&#34;,ascending:&#34;false&#34;"},
  };
  for (const Case& c : cases) {
    Pref pref;
    pref.sortOn = c.sortOn;
    pref.ascending = c.ascending;
    std::string out = renderColHeader("s.t", col("c"), pref);
    SCOPED_TRACE(::testing::Message() << "sortOn=" << c.sortOn << " ascending=" << c.ascending);
    EXPECT_NE(out.find(c.sends), std::string::npos) << out;
    // Counting the shared prefix catches a second arrow too; the filter icon's file name does not
    // contain it.
    EXPECT_EQ(count(out, "arrow_"), c.arrow.empty() ? 0u : 1u);
    if (!c.arrow.empty()) {
      EXPECT_NE(out.find(c.arrow), std::string::npos);
    }
  }
}

TEST(ColHeaderTest, QuotesAreJsonEscapedInValsButPlainInMenuId) {
  std::string out = renderColHeader(R"(te"st.o\rd)", col(R"(a"b)"), Pref{});
  // The values are read as JSON after the browser has decoded the attribute, so a quote gets a
  // backslash and a backslash is doubled: o\rd arrives as o\\rd.
  EXPECT_NE(
      out.find(
          R"(hx-vals="js:{table_name:&#34;te\&#34;st.o\\rd&#34;,col_name:&#34;a\&#34;b&#34;,)"),
      std::string::npos)
      << out;
  // Ids and data attributes are read as plain text, so HTML escaping is enough here; a JSON
  // backslash would become part of the name.
  EXPECT_NE(out.find(R"(id="filter-menu-te&#34;st.o\rd-a&#34;b")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(data-table="te&#34;st.o\rd" data-col="a&#34;b")"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(<span>a&#34;b</span>)"), std::string::npos) << out;
}

// The two images differ in the arrow's name alone: true gives the upward arrow and false the
// downward one.
TEST(SortIconTest, Arrows) {
  std::string up, down;
  sortIcon(up, true);
  sortIcon(down, false);
  EXPECT_EQ(up, R"(<img src="/static/icons/arrow_upward_FILL0_wght400_GRAD0_opsz24.svg">)");
  EXPECT_EQ(down, R"(<img src="/static/icons/arrow_downward_FILL0_wght400_GRAD0_opsz24.svg">)");
}

// A button of its own deletes the column, after asking: a Shift+click on
// the header, name field included, deleted it at once.
TEST(ExtraColHeaderTest, Golden) {
  // The column's id appears on the header, in the rename request and in the delete request, and
  // the last two send it as a JSON number. The delete button is a sibling of the name field, so
  // clicking into the name does not delete anything.
  EXPECT_EQ(
      renderExtraColHeader(2, R"(Tax & "fees")"),
      R"(<th data-col-id="2"><div class="flex"><input name="col_name" hx-vals="{&#34;col_id&#34;:2}" )"
      R"(value="Tax &amp; &#34;fees&#34;" hx-post="/rename-column" hx-swap="none">)"
      R"(<button class="delete is-small extra-col-delete" hx-post="/delete-column" )"
      R"(hx-vals="{&#34;col_id&#34;:2}" aria-label="Delete this column" )"
      R"(title="Delete this column and its formulas"></button></div></th>)");
}

TEST(TableCellTest, KeyCellOpensNewRowFormGolden) {
  // A key value is plain text in a clickable div rather than a field. The click sends the table's
  // name with the sheet id and the row's hidden key fields, and the answer is placed after the row
  // it came from.
  EXPECT_EQ(
      renderTableCell("test.orders", col("id", true), 3, val("17")),
      R"(<div hx-get="/new-row" hx-trigger="click" hx-vals="{&#34;table_name&#34;:&#34;test.orders&#34;}")"
      R"( hx-include="[name=sheet_id],tr[data-row=&#34;3&#34;] [data-table=&#34;test.orders&#34;][name^=pk-]")"
      R"( hx-target="tr[data-row=&#34;3&#34;]" hx-swap="afterend">17</div>)");
}

TEST(TableCellTest, ValueFieldGolden) {
  // Shared by the cases below, which differ only in value and class. The field targets itself with
  // outerHTML, so the answer to an edit replaces the whole input. The row goes out as a number,
  // and the included pk- fields identify the record to update.
  const std::string head =
      R"(<input name="value" hx-post="/set-cell" hx-target="this" hx-swap="outerHTML")"
      R"( hx-vals="{&#34;table_name&#34;:&#34;test.orders&#34;,&#34;col_name&#34;:&#34;note&#34;,&#34;row&#34;:12}")"
      R"( hx-include="[name=sheet_id],tr[data-row=&#34;12&#34;] [data-table=&#34;test.orders&#34;][name^=pk-]")";
  EXPECT_EQ(renderTableCell("test.orders", col("note"), 12, val("it's <b>")),
            head + R"( value="it&#39;s &lt;b&gt;" size="1" class="">)");
  // A failed update keeps the value it was given and marks the field.
  EXPECT_EQ(renderTableCell("test.orders", col("note"), 12, val("x"), "update failed"),
            head + R"( value="x" size="1" class="is-danger">)");
  // NULL and empty text look the same in the field.
  EXPECT_EQ(renderTableCell("test.orders", col("note"), 12, null()),
            renderTableCell("test.orders", col("note"), 12, val("")));
}

TEST(TableCellTest, QuotesAreJsonEscapedInValsButPlainInSelector) {
  std::string out = renderTableCell(R"(s.a"b)", col(R"(x\y)"), 0, val(""));
  // The table and column names are JSON strings inside an attribute, so x\y is sent as x\\y, while
  // the row number 0 needs no quotes.
  EXPECT_NE(
      out.find(
          R"(hx-vals="{&#34;table_name&#34;:&#34;s.a\&#34;b&#34;,&#34;col_name&#34;:&#34;x\\y&#34;,&#34;row&#34;:0}")"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"([data-table=&#34;s.a&#34;b&#34;][name^=pk-]")"), std::string::npos) << out;

  // A key cell builds its values by another route, with the table name alone, and must follow the
  // same escaping.
  out = renderTableCell(R"(s.a"b)", col("id", true), 0, val("1"));
  EXPECT_NE(out.find(R"(hx-vals="{&#34;table_name&#34;:&#34;s.a\&#34;b&#34;}")"), std::string::npos)
      << out;
}

TEST(ExtraCellTest, Golden) {
  // A SheetCell holds the shown value, whether it is not NULL, the formula and the error's words.
  // The formula sits in a hidden input next to the value, and changing it posts the cell and
  // replaces the closest td. A Ctrl+click on the form posts to fill-column-down instead. The
  // formula has nine characters, hence size 9.
  EXPECT_EQ(
      renderExtraCell(1, 4, SheetCell{"3", true, "=total1+1", ""}),
      R"html(<td class=""><form class="flex extra-cell" onsubmit="event.preventDefault()" hx-trigger="click[ctrlKey]")html"
      R"( hx-vals="{&#34;col_id&#34;:1,&#34;j&#34;:4}" hx-post="/fill-column-down">)"
      R"(<input name="formula" class="extra-cell-formula hide" value="=total1+1" hx-trigger="change" hx-post="/set-extra-cell")"
      R"( hx-target="closest td" hx-target-400="next .has-text-danger" hx-swap="outerHTML" size="9">)"
      R"(<span class="extra-cell-value">3</span><span class="has-text-danger hide"></span></form></td>)");
}

// A failed formula shows its code; its words, escaped, are the value's title.
TEST(ExtraCellTest, ErrorWordsOnHover) {
  std::string out = renderExtraCell(1, 0, SheetCell{"#REF!", true, "=x<1", "no column \"x<\""});
  EXPECT_NE(
      out.find(R"(<span class="extra-cell-value" title="no column &#34;x&lt;&#34;">#REF!</span>)"),
      std::string::npos)
      << out;
  // Without error words the title attribute must be missing altogether, not merely empty.
  out = renderExtraCell(1, 0, SheetCell{"3", true, "=1+2", ""});
  EXPECT_EQ(out.find("title="), std::string::npos) << out;
}

// The message of a failed filter sits under its field, the menu held open.
TEST(ColHeaderTest, FilterErrorUnderTheField) {
  Pref pref;
  pref.filter = "about <100";
  std::string out;
  // The last argument is the message of the failed filter. The refused text still stands in the
  // field, so the user can correct it.
  colHeader(out, "s.t", col("total"), pref, "total is a number: about <100 cannot be compared");
  EXPECT_NE(out.find(R"(<div class="dropdown is-hoverable is-active")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(value="about &lt;100" class="filter-input is-danger">)"
                     R"(<p class="help is-danger filter-error">total is a number: about &lt;100 )"
                     R"(cannot be compared</p></div>)"),
            std::string::npos)
      << out;
  // Without an error the header is as before.
  EXPECT_EQ(renderColHeader("s.t", col("total"), pref).find("is-active"), std::string::npos);
  EXPECT_EQ(renderColHeader("s.t", col("total"), pref).find("filter-error"), std::string::npos);
}

// The field's size is the formula's length in bytes, at least 1.
TEST(ExtraCellTest, FormulaSizeAndNullClass) {
  struct Case {
    SheetCell cell;
    std::string_view wantTd, wantValue, wantSize;
  };
  // The is-null class follows the not-NULL flag, not the text: the first two cells are both empty
  // but differ in class. The size is taken before escaping, so the IF formula counts 14 although
  // its entities make the attribute longer; the two-byte and three-byte characters give 2 and 3.
  const Case cases[] = {
      {{"", false, "", ""}, R"(<td class="is-null">)", R"(value="")", R"(size="1")"},
      {{"", true, "", ""}, R"(<td class="">)", R"(value="")", R"(size="1")"},
      {{"x", true, "\xc3\xa9", ""}, R"(<td class="">)", "value=\"\xc3\xa9\"", R"(size="2")"},
      {{"x", true, "\xe2\x82\xac", ""},
       R"(<td class="">)",
       "value=\"\xe2\x82\xac\"",
       R"(size="3")"},
      {{"", false, R"(=IF(a<b,"x",1))", ""},
       R"(<td class="is-null">)",
       R"x(value="=IF(a&lt;b,&#34;x&#34;,1)")x",
       R"(size="14")"},
  };
  for (const Case& c : cases) {
    std::string out = renderExtraCell(0, 0, c.cell);
    SCOPED_TRACE(c.cell.formula);
    // The class belongs to the td that opens the cell, so it is checked at the very start of the
    // output.
    EXPECT_TRUE(out.starts_with(c.wantTd)) << out;
    EXPECT_NE(out.find(c.wantValue), std::string::npos) << out;
    EXPECT_NE(out.find(c.wantSize), std::string::npos) << out;
  }
}

// Two tables (the joined one without a match in row 1), one sorted column
// and one extra column.
Sheet twoTableSheet() {
  Sheet s = testing::sheetOn(1, "", "test", "orders");
  s.tableNames = {"test.orders", "test.customers"};
  // Preferences are keyed by table and column joined with a dot, and the table part already holds
  // its schema.
  s.prefsMap["test.orders.note"] = sorted(true);
  s.rowCount = 2;
  // Each inner list is one column read downwards: orders has ids 1 and 2 with notes "hi" and empty
  // text, and customers has 5 and Ann, then NULLs where row 1 found no match.
  s.cells = {
      {{val("1"), val("2")}, {val("hi"), val("")}},
      {{val("5"), null()}, {val("Ann"), null()}},
  };
  // The second cell is a default SheetCell, which renders as NULL. It gives row 1 its third NULL
  // cell, and the counts for malformed sheets further down rely on that.
  s.extraCols = {SheetColumn{11, "double", {SheetCell{"2", true, "=1*2", ""}, SheetCell{}}}};
  return s;
}

// Matches the sheet above table by table, so the grid has four database columns, of which the
// first and third are keys.
const std::vector<std::vector<Column>> kTwoTableCols = {
    {col("id", true), col("note")},
    {col("id", true), col("name")},
};

TEST(SheetTableTest, TwoTablesWithExtraColumnGolden) {
  Sheet s = twoTableSheet();
  std::string out;
  sheetTable(out, s, kTwoTableCols, 4, std::nullopt);

  std::string want =
      R"(<thead data-sheet-version="0"><tr><th colspan="2">test.orders</th><th colspan="2">test.customers</th>)"
      R"(<th colspan="1">spreadsheet</th></tr><tr id="header-row">)";
  // The sorted note column must match the preference stored in the sheet; the other columns have
  // none stored and fall back to a default Pref.
  want += renderColHeader("test.orders", col("id", true), Pref{});
  want += renderColHeader("test.orders", col("note"), sorted(true));
  want += renderColHeader("test.customers", col("id", true), Pref{});
  want += renderColHeader("test.customers", col("name"), Pref{});
  want += renderExtraColHeader(11, "double");
  // The body names each database column's longest value, in characters.
  want += R"(</tr></thead><tbody data-longest="1,2,1,3">)";

  // Cells carry their values only: their fields are made by the page.
  want += R"(<tr class="body-row" data-row="0">)";
  // A key cell is followed by a hidden field with the key's value. These are the fields the
  // selectors in value and key cells look for, by row, table and the pk- prefix.
  want += R"(<td><span>1</span>)";
  want +=
      R"(<input name="pk-test.orders id" data-table="test.orders" value="1" type="hidden"></td>)";
  want += R"(<td><span>hi</span></td>)";
  want += R"(<td><span>5</span>)";
  want +=
      R"(<input name="pk-test.customers id" data-table="test.customers" value="5" type="hidden"></td>)";
  want += R"(<td><span>Ann</span></td>)";
  // Extra cells come after the database cells of their row and, unlike those, arrive complete with
  // their form.
  want += renderExtraCell(11, 0, SheetCell{"2", true, "=1*2", ""});
  want += "</tr>";

  want += R"(<tr class="body-row" data-row="1">)";
  want += R"(<td><span>2</span>)";
  want +=
      R"(<input name="pk-test.orders id" data-table="test.orders" value="2" type="hidden"></td>)";
  // Empty text is a value, not NULL.
  want += R"(<td><span></span></td>)";
  // No matching customer: NULL cells and no key field.
  want += R"(<td class="is-null"><span></span></td>)";
  want += R"(<td class="is-null"><span></span></td>)";
  want += renderExtraCell(11, 1, SheetCell{});
  want += "</tr></tbody>";
  // Key cells read as links.
  want +=
      "<style>#table tbody>tr.body-row>td:nth-child(1),#table tbody>tr.body-row>td:nth-child(3)"
      "{color:var(--grid-accent);cursor:pointer}"
      "#table tbody>tr.body-row>td:nth-child(1):hover,#table "
      "tbody>tr.body-row>td:nth-child(3):hover"
      "{text-decoration:underline}</style>";

  // One comparison of the full text also fixes the order of the parts: head, body, then the style
  // element.
  EXPECT_EQ(out, want);
  // The page skips its search for hx-on:* attributes in the grid's body.
  EXPECT_EQ(out.find("hx-on"), std::string::npos);
}

// Characters, not bytes: the page holds a column's width in character widths.
TEST(SheetTableTest, LongestValuesCountCharacters) {
  Sheet s = testing::sheetOn(1, "s", "test", "t");
  s.rowCount = 3;
  // The second value has 9 characters but 15 bytes in UTF-8, so counting bytes would give 15.
  // NULLs add nothing, and a column with nothing else reports 0.
  s.cells = {{{val("ab"), val("Grüße, 東京"), null()}, {null(), null(), null()}}};
  std::string out;
  sheetTable(out, s, {{col("a"), col("b")}}, 2, std::nullopt);
  EXPECT_NE(out.find(R"(<tbody data-longest="9,0">)"), std::string::npos) << out;
}

// The grid's own style sheet: one rule per look, naming the columns by their
// place among a row's cells.
TEST(SheetTableTest, ColumnStyleByType) {
  auto typed = [](std::string name, std::string type, bool key = false) {
    Column c = col(std::move(name), key);
    c.dataType = std::move(type);
    return c;
  };
  // A key by position and type, but with a reason in readOnly, which must take away the link style
  // and keep the right alignment.
  auto readOnlyKey = [&] {
    Column c = typed("id", "integer", true);
    c.readOnly = "a view";
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Column> cols;
    std::string want;  // the style element, or "" for none
  };
  // Places count from 1, as nth-child does, so the first column of the list is 1.
  const std::string td = "#table tbody>tr.body-row>td:nth-child(";
  // Columns that share a look share one rule: the numbers at places 1, 3, 4 and 5 are joined by
  // commas, and the text column at 2 is passed over. Alignment is expected before the link rules,
  // and with neither look there is no style element at all.
  const Case cases[] = {
      {"no number or key column", {typed("a", "text"), typed("b", "date")}, ""},
      {"numbers of every kind",
       {typed("a", "smallint"), typed("b", "text"), typed("c", "double precision"),
        typed("d", "money"), typed("e", "numeric")},
       "<style>" + td + "1)," + td + "3)," + td + "4)," + td + "5){text-align:right}</style>"},
      {"a number key is a link and aligned",
       {typed("id", "bigint", true), typed("b", "text")},
       "<style>" + td + "1){text-align:right}" + td +
           "1){color:var(--grid-accent);cursor:pointer}" + td +
           "1):hover{text-decoration:underline}</style>"},
      {"a read-only key opens nothing",
       {readOnlyKey(), typed("b", "text")},
       "<style>" + td + "1){text-align:right}</style>"},
      // A type with a modifier is not one of the names: left as text.
      {"a type the catalog did not name plainly", {typed("a", "numeric(10,2)")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s = testing::sheetOn(1, "s", "test", "t");
    // One table with an empty list per column: the styles depend on the column definitions, so no
    // values are needed.
    s.cells = {std::vector<std::vector<Cell>>(c.cols.size())};
    std::string out;
    sheetTable(out, s, {c.cols}, static_cast<int64_t>(c.cols.size()), std::nullopt);
    // The 8 is the length of the closing tbody, so the rest of the output is exactly the style
    // element or nothing.
    const size_t at = out.find("</tbody>") + 8;
    EXPECT_EQ(out.substr(at), c.want);
  }
}

TEST(SheetTableTest, LoadingErrorWithoutRowsGolden) {
  Sheet s = testing::sheetOn(1, "", "test", "orders");
  std::string out;
  sheetTable(out, s, {{col("a")}}, 1, R"(relation "x" does not exist & more)");
  // The headers are still written when the load fails, and the message takes a body row of its own
  // across all columns, escaped like any other text. Nothing follows the body, since the column is
  // neither a key nor a number.
  EXPECT_EQ(
      out,
      R"(<thead data-sheet-version="0"><tr><th colspan="1">test.orders</th></tr><tr id="header-row">)" +
          renderColHeader("test.orders", col("a"), Pref{}) +
          R"(</tr></thead><tbody data-longest="0"><tr><td colspan="1"><span class="has-text-danger">)"
          R"(relation &#34;x&#34; does not exist &amp; more</span></td></tr></tbody>)");
}

TEST(SheetTableTest, LoadingErrorRowComesBeforeTheRows) {
  Sheet s = twoTableSheet();
  std::string out;
  // Here the sheet has rows as well as an error, and both must be shown.
  sheetTable(out, s, kTwoTableCols, 4, "boom");
  const size_t err = out.find(
      R"(<tbody data-longest="1,2,1,3"><tr><td colspan="4"><span class="has-text-danger">boom</span></td></tr>)");
  ASSERT_NE(err, std::string::npos);
  // The page shows the message above the data, so its place is compared with that of the first
  // row.
  EXPECT_LT(err, out.find("data-row=\"0\""));
  EXPECT_EQ(count(out, "<tr class=\"body-row\""), 2u);
}

TEST(SheetTableTest, AllHiddenTableAndNoExtraColumns) {
  Sheet s = twoTableSheet();
  s.extraCols.clear();
  // The cells of the second table go together with its columns, to keep the shape consistent;
  // broken shapes have their own test below.
  s.cells[1] = {};
  std::string out;
  // The second column list is empty, which means the table has no visible column. It then gets no
  // group header either, instead of one with a colspan of 0.
  sheetTable(out, s, {kTwoTableCols[0], {}}, 2, std::nullopt);
  EXPECT_TRUE(out.starts_with(
      R"(<thead data-sheet-version="0"><tr><th colspan="2">test.orders</th></tr><tr id="header-row">)"))
      << out;
  // With no extra columns, the spreadsheet group must vanish from the header as well.
  EXPECT_EQ(count(out, "spreadsheet"), 0u);
  EXPECT_EQ(count(out, "extra-cell"), 0u);
  EXPECT_EQ(count(out, "test.customers"), 0u);
}

// Input that lacks the shape the row load guarantees is rendered with NULL
// cells in place of the missing ones, never read out of range.
TEST(SheetTableTest, MalformedShapesRenderEmptyCells) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one damages the
    // sheet or the column lists it is given.
    void (*mangle)(Sheet&, std::vector<std::vector<Column>>&);
    size_t wantCellsPerRow;  // database cells plus extra cells
    size_t wantNullCells;    // over all rows, extra cells included
  };
  // The intact sheet has 5 cells per row and 3 NULL cells, all in row 1: two for the unmatched
  // customer and the default extra cell. Clearing the cells makes all 8 database cells NULL and
  // keeps that extra one, giving 9. A third row without data adds 5. A group or table name without
  // its counterpart adds no cells.
  const Case cases[] = {
      {"no cells at all", [](Sheet& s, auto&) { s.cells.clear(); }, 5, 8 + 1},
      {"fewer rows than rowCount", [](Sheet& s, auto&) { s.rowCount = 3; }, 5, 3 + 5},
      {"one group missing", [](Sheet& s, auto&) { s.cells.pop_back(); }, 5, 2 + 3},
      {"column list missing", [](Sheet& s, auto&) { s.cells[0].pop_back(); }, 5, 2 + 3},
      {"extra column short", [](Sheet& s, auto&) { s.extraCols[0].cells.clear(); }, 5, 2 + 2},
      {"more groups than tables", [](Sheet&, auto& c) { c.push_back({col("x")}); }, 5, 3},
      {"more tables than groups", [](Sheet& s, auto&) { s.tableNames.push_back("test.more"); }, 5,
       3},
  };
  for (const Case& c : cases) {
    Sheet s = twoTableSheet();
    // A fresh sheet and a copy of the columns for each case, so the damage of one does not reach
    // the next.
    auto cols = kTwoTableCols;
    c.mangle(s, cols);
    std::string out;
    sheetTable(out, s, cols, 4, std::nullopt);
    SCOPED_TRACE(c.name);
    // Read after the damage, since one case raises rowCount to 3.
    const size_t rows = static_cast<size_t>(s.rowCount);
    EXPECT_EQ(count(out, "<tr class=\"body-row\""), rows);
    EXPECT_EQ(count(out, "<td"), rows * c.wantCellsPerRow);
    EXPECT_EQ(count(out, "<td class=\"is-null\">"), c.wantNullCells);
    // The style element comes after the body, so it is cut off before checking that the last row
    // and the body are closed.
    EXPECT_TRUE(out.substr(0, out.find("<style>")).ends_with("</tr></tbody>"));
  }
}

}  // namespace
}  // namespace dbsheet::views

namespace dbsheet::views {
namespace {

// The texts over the column groups of a rendered grid.
std::vector<std::string> groupHeaders(const std::string& out) {
  std::vector<std::string> texts;
  // Group headers are the ones that open with a colspan; column headers start with a class or
  // data-col-id and are passed over.
  const std::string open = "<th colspan=\"";
  for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    // The text runs from the end of the opening element to the next closing th, and is returned as
    // it stands in the HTML, entities included.
    size_t start = out.find('>', at) + 1;
    texts.push_back(out.substr(start, out.find("</th>", start) - start));
  }
  return texts;
}

// A table met twice is named by its alias in every field, and its header
// says which key brought each instance in; a sheet without a repeated
// table keeps plain table names.
TEST(SheetTableTest, InstancesOfARepeatedTable) {
  struct Case {
    std::string_view name;
    std::vector<std::string> tableNames;
    // Each instance gives the real table and the key column that led to it; the key is empty for
    // the table the sheet starts from.
    std::vector<TableInstance> instances;
    std::vector<std::string> want;
  };
  // The key is named in a header only when its table occurs more than once. In the film case with
  // two keys, the first language keeps its plain name yet still reads "via language_id", because a
  // second one exists. With a single language the key is known but not shown. Without instances,
  // the names in tableNames are shown unchanged, alias included.
  const std::vector<Case> cases = {
      {"key of a table to itself",
       {"s.employee", "employee~reports_to"},
       {{"s.employee", "", 0}, {"s.employee", "reports_to", 0}},
       {"s.employee", "s.employee via reports_to"}},
      {"two keys to one table",
       {"s.film", "s.language", "language~original_language_id"},
       {{"s.film", "", 0},
        {"s.language", "language_id", 0},
        {"s.language", "original_language_id", 0}},
       {"s.film", "s.language via language_id", "s.language via original_language_id"}},
      {"no repeated table",
       {"s.film", "s.language"},
       {{"s.film", "", 0}, {"s.language", "language_id", 0}},
       {"s.film", "s.language"}},
      {"not laid out", {"s.film", "language~x"}, {}, {"s.film", "language~x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s = testing::sheetOn(1, "", "s", "x");
    s.tableNames = c.tableNames;
    s.instances = c.instances;
    std::vector<std::vector<Column>> cols(c.tableNames.size(), {col("id", true)});
    // One key column with one row per table, so every table yields exactly one hidden key field.
    s.cells.assign(c.tableNames.size(), {{val("1")}});
    s.rowCount = 1;
    std::string out;
    sheetTable(out, s, cols, static_cast<int64_t>(cols.size()), std::nullopt);
    EXPECT_EQ(groupHeaders(out), c.want);
    // The last table carries the alias where a case has one. Requests must send that name and not
    // the header's text, or two instances of one table could not be told apart.
    const std::string& last = c.tableNames.back();
    std::string field = "<input name=\"pk-" + last + " id\" data-table=\"" + last + "\"";
    // The name is looked for in both places that send it, the row's hidden key field and the
    // header's sort request, and must occur once in each.
    EXPECT_EQ(count(out, field), 1u) << out;
    EXPECT_EQ(count(out, "table_name:&#34;" + last + "&#34;"), 1u) << out;
  }
}

}  // namespace
}  // namespace dbsheet::views
