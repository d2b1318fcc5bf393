/*
 * Checks the HTML newRow writes for the form that adds a row to a joined grid: one table row with
 * a cell per column, then a second one with the buttons and a place for errors. Small builders
 * assemble the expected markup, and whole strings are compared, so attribute order and spacing
 * count. A table that is named in the call and has cells given shows its values as text, while the
 * other tables get input fields. The builders paste their arguments as they come, so expected text
 * is written with its entities already in place.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "views/sheet.h"

namespace dbsheet::views {
namespace {

using testing::col;
using testing::null;
using testing::val;

// A column a new row may leave empty (col() makes NOT NULL ones).
Column optional(std::string name, bool isPrimaryKey = false) {
  Column c = col(std::move(name), isPrimaryKey);
  c.isNullable = true;
  return c;
}

// Parallel to kCols: the columns of kTables[i] are kCols[i], so both lists must keep the same
// length and order.
const std::vector<std::string> kTables = {"test.orders", "test.customers"};
const std::vector<std::vector<Column>> kCols = {
    {optional("id", true), optional("note")},
    {optional("id", true), optional("name")},
};

// A field's name is "column-", the table, a space and the column, so one form can carry fields for
// several tables without a clash.
std::string input(std::string_view name) {
  return R"(<td style="border-bottom: none"><input name=")" + std::string(name) + R"("></td>)";
}
// A NULL is expected as class is-null over an empty span, a value as an empty class over its text.
std::string fixed(std::string_view cls, std::string_view text) {
  return R"(<td style="border-bottom: none" class=")" + std::string(cls) + R"("><span>)" +
         std::string(text) + "</span></td>";
}

// The whole form around a first row of `cells`; `row` and `table` are the
// escaped row index and table name of the button's key selector.
std::string form(std::string_view cells, std::string_view numCols, std::string_view row,
                 std::string_view table) {
  std::string s = R"(<tr id="new-row">)";
  s += cells;
  s += R"(</tr><tr id="new-row-err-container" class="has-scrolling-content"><td colspan=")";
  s += numCols;
  s +=
      R"(" class="has-scrolling-content" style="border-top: none"><div class="flex center scrolling-content-container">)"
      R"(<button hx-post="/add-row" hx-include="[name=sheet_id],#new-row,tr[data-row=&#34;)";
  // The selector picks the hidden pk- fields of the grid row the form was opened from, so the
  // request carries that row's keys along with the new fields.
  s += row;
  s += "&#34;] [data-table=&#34;";
  s += table;
  s += R"(&#34;][name^=pk-]" hx-target-400="#new-row-err" class="button is-light">Add</button>)"
       R"(<button class="button is-white new-row-cancel" type="button">Cancel</button>)"
       R"(<span id="new-row-err"></span></div></td></tr>)";
  return s;
}

TEST(NewRowTest, Golden) {
  struct Case {
    std::string_view name;
    std::string_view tableName;
    std::vector<Cell> cells;
    int64_t rowIndex;
    std::string want;
  };
  // The customers half stays open for input in the cases that name no table or name test.orders,
  // so it is built once here.
  const std::string customerInputs =
      input("column-test.customers id") + input("column-test.customers name");
  const Case cases[] = {
      {"from the toolbar: inputs only",
       "",
       {},
       0,
       form(input("column-test.orders id") + input("column-test.orders note") + customerInputs, "4",
            "0", "")},
      {"from a base-table key cell",
       "test.orders",
       {val("7"), null()},
       3,
       form(fixed("", "7") + fixed("is-null", "") + customerInputs, "4", "3", "test.orders")},
      {"joined table without a match",
       "test.customers",
       {null(), null()},
       0,
       form(input("column-test.orders id") + input("column-test.orders note") +
                fixed("is-null", "") + fixed("is-null", ""),
            "4", "0", "test.customers")},
      {"named table but no cells",
       "test.orders",
       {},
       0,
       form(input("column-test.orders id") + input("column-test.orders note") + customerInputs, "4",
            "0", "test.orders")},
      {"values are escaped",
       "test.orders",
       {val("<b>"), val("a&b")},
       1,
       form(fixed("", "&lt;b&gt;") + fixed("", "a&amp;b") + customerInputs, "4", "1",
            "test.orders")},
      // Fewer cells than columns: the missing one is shown as NULL.
      {"short cell list",
       "test.orders",
       {val("7")},
       2,
       form(fixed("", "7") + fixed("is-null", "") + customerInputs, "4", "2", "test.orders")},
  };
  for (const Case& c : cases) {
    std::string out;
    // The 4 is the number of columns over both tables and comes back as the colspan of the button
    // row.
    newRow(out, kTables, c.tableName, kCols, 4, c.cells, c.rowIndex);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(NewRowTest, AllColumnsHidden) {
  std::string out;
  // Two tables with no columns give an empty first row, yet the button row still follows, with
  // colspan 0.
  newRow(out, kTables, "", {{}, {}}, 0, {}, 0);
  EXPECT_EQ(out, form("", "0", "0", ""));
}

TEST(NewRowTest, NamesAreEscapedInFieldNamesAndSelector) {
  std::string out;
  newRow(out, {R"(s.t"q)"}, R"(s.t"q)", {{optional("a<b")}}, 1, {}, 0);
  EXPECT_EQ(out, form(input("column-s.t&#34;q a&lt;b"), "1", "0", "s.t&#34;q"));
}

// The form's fields are dressed by type as the grid's cells are, and say
// what an empty field means: every field was plain text, and nothing showed
// which needed a value.
TEST(NewRowTest, FieldsByTypeAndWhatAnEmptyOneMeans) {
  // Nullable unless told otherwise, so a case must pass false to meet the marks of a required
  // field.
  auto typed = [](std::string name, std::string dataType, bool nullable = true) {
    Column c = col(std::move(name));
    c.dataType = std::move(dataType);
    c.isNullable = nullable;
    return c;
  };
  // NOT NULL with a default may still be left empty: the placeholder says "default" and the cell
  // is not marked is-required.
  Column serial = typed("id", "integer", false);
  serial.isPrimaryKey = true;
  serial.hasDefault = true;
  Column mood = typed("mood", "USER-DEFINED");
  // The second label needs escaping inside its option. An empty option is expected ahead of the
  // labels, so the field can be left without a choice.
  mood.enumLabels = {"glum", "a<b"};
  struct Case {
    Column column;
    std::string want;
  };
  const std::string td = R"(<td style="border-bottom: none">)";
  const std::string required = R"(<td style="border-bottom: none" class="is-required">)";
  const Case cases[] = {
      {typed("note", "text"), td + R"(<input name="column-s.t note"></td>)"},
      {typed("name", "text", false),
       required +
           R"(<input name="column-s.t name" aria-required="true" placeholder="required"></td>)"},
      {serial,
       td +
           R"(<input name="column-s.t id" inputmode="decimal" class="is-number" placeholder="default"></td>)"},
      {typed("born", "date"), td + R"(<input name="column-s.t born" type="date"></td>)"},
      {typed("wake", "time without time zone"),
       td + R"(<input name="column-s.t wake" type="time" step="1"></td>)"},
      {typed("at", "timestamp with time zone"),
       td + R"(<input name="column-s.t at" type="datetime-local" step="1"></td>)"},
      {typed("ok", "boolean", false),
       required + R"(<input type="checkbox" class="new-row-check" aria-required="true" )"
                  R"(title="required: click for true, again for false">)"
                  R"(<input type="hidden" name="column-s.t ok" value=""></td>)"},
      {mood, td + R"(<select name="column-s.t mood"><option value=""></option>)"
                  R"(<option>glum</option><option>a&lt;b</option></select></td>)"},
      // Filled in from the row it refers to: not required, and says so.
      {typed("customer_id", "integer", false),
       td + R"(<input name="column-s.t customer_id" inputmode="decimal" class="is-number" )"
            R"(title="Filled in from the row it refers to, when the new row has one"></td>)"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The last argument lists columns filled in from another row, written as table, space, column.
    // It is passed for every case but matches only customer_id, so that NOT NULL field loses its
    // required mark.
    newRow(out, {"s.t"}, "", {{c.column}}, 1, {}, 0, {"s.t customer_id"});
    // Cutting at the first closing tr leaves the field row alone, so the button row does not have
    // to be repeated in each expectation.
    EXPECT_EQ(out.substr(0, out.find("</tr>")), R"(<tr id="new-row">)" + c.want) << c.column.name;
  }
}

}  // namespace
}  // namespace dbsheet::views
