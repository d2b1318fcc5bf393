// Loading a sheet's rows through "/table": joins in both directions and as
// a star, checked against hand-written SQL; hidden columns, filters and
// orderings as they reach the statement; load errors shown in the grid;
// NULL against empty text; the limit.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <regex>

#include "support/grid.h"
#include "support/harness.h"

using testing_support::column;
using testing_support::gridRows;
using testing_support::queryRows;
using testing_support::Rows;
using testing_support::scalar;
using testing_support::Server;
using testing_support::sorted;

namespace {

// NULL shows as this in both the grid's rows and the hand-written query's,
// to tell it from empty text.
constexpr std::string_view kNull = "<null>";

Server& server() {
  static bool created =
      (column("CREATE SCHEMA fx;"
              "CREATE TABLE fx.texts (id int PRIMARY KEY, t text, n int);"
              "INSERT INTO fx.texts VALUES (1, '', 0), (2, NULL, NULL), (3, 'x', 3);"
              "CREATE TABLE fx.many (id int PRIMARY KEY);"
              "INSERT INTO fx.many SELECT generate_series(1, 150);"
              "CREATE TABLE fx.people (id int PRIMARY KEY, name text, born date, doc json);"
              "INSERT INTO fx.people VALUES (1, 'O''Brien', '1990-05-01', '{\"a\": 1}'),"
              " (2, 'back\\slash', NULL, '[1]'), (3, 'Rock', '2001-01-01', NULL);"
              // hstore refuses bad text with a plain error (XX000).
              "CREATE EXTENSION IF NOT EXISTS hstore;"
              "CREATE TYPE fx.spot AS (x int, y int);"
              "CREATE TABLE fx.tagged (id int PRIMARY KEY, name text, tags hstore, at fx.spot,"
              " nums int[]);"
              "INSERT INTO fx.tagged VALUES (1, 'one', 'a=>1', '(1,2)', '{1,2}');"
              "CREATE EXTENSION IF NOT EXISTS citext;"
              "CREATE TYPE fx.mood AS ENUM ('glum', 'fine');"
              "CREATE TABLE fx.moods (id int PRIMARY KEY, m fx.mood, nick citext);"
              "INSERT INTO fx.moods VALUES (1, 'glum', 'Bob'), (2, 'fine', 'ann'),"
              " (3, NULL, NULL);"),
       true);
  // The test reads the statement-by-statement lines.
  static Server s({"--create-example-tables"}, {{"DBSHEET_LOG_LEVEL", "debug"}});
  (void)created;
  return s;
}

std::string fkeyOid(const std::string& name) {
  return *scalar("SELECT oid::text FROM pg_constraint WHERE conname = $1", {name});
}

std::string lastQuery(const std::string& log) {
  auto at = log.rfind("Query: ");
  if (at == std::string::npos) return {};
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

struct Sheet {
  int64_t id;
  std::string sid() const { return std::to_string(id); }
  testing_support::Reply load(const testing_support::Fields& extra = {}) const {
    testing_support::Fields fields{{"sheet_id", sid()}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return server().get("/table", fields);
  }
  void join(int n, const std::string& constraint) const {
    auto r = server().post(
        "/modal", {{"sheet_id", sid()}, {"fkey-" + std::to_string(n), fkeyOid(constraint)}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void pref(const std::string& table, const std::string& col, bool hide, bool sortOn,
            bool ascending, const std::string& filter) const {
    column(
        "INSERT INTO gridmeta.column_prefs (sheet_id, tablename, columnname, hide, editable, "
        "index, sorton, ascending, filter) VALUES ($1, $2, $3, $4, false, 0, $5, $6, $7)",
        {id, table, col, hide, sortOn, ascending, filter});
  }
};

Sheet newSheet(const std::string& table) { return {server().createSheet(table)}; }

// Stores the text of extra cell (i, j) of a sheet, as the cell handlers do.
void cell(const Sheet& s, int i, int j, const char* formula) {
  column(
      "INSERT INTO gridmeta.sheetcells (sheetcol_id, j, formula) SELECT id, $3, $4 FROM "
      "gridmeta.sheetcols WHERE sheet_id = $1 AND i = $2 "
      "ON CONFLICT (sheetcol_id, j) DO UPDATE SET formula = $4",
      {s.id, i, j, formula});
}

// "i,j<formula>" of every extra cell with a formula, in grid order.
std::vector<std::string> values(const std::string& body) {
  // Cells name their column by id; the headers give each id its position.
  std::map<std::string, std::string> position;
  std::regex header(R"re(<th data-col-id="(\d+)")re");
  for (std::sregex_iterator it(body.begin(), body.end(), header), last; it != last; ++it) {
    position.emplace((*it)[1].str(), std::to_string(position.size()));
  }
  std::vector<std::string> out;
  std::regex value(
      R"re(hx-vals="\{&#34;col_id&#34;:(\d+),&#34;j&#34;:(\d+)\}"[^>]*><input name="formula" class="extra-cell-formula hide" value="([^"]*)")re");
  for (std::sregex_iterator it(body.begin(), body.end(), value), last; it != last; ++it) {
    if ((*it)[3].length() > 0)
      out.push_back(position[(*it)[1].str()] + "," + (*it)[2].str() + (*it)[3].str());
  }
  return out;
}

// The shown values of the extra cells, in grid order.
std::vector<std::string> shown(const std::string& body) {
  std::vector<std::string> out;
  std::regex value(R"re(<span class="extra-cell-value"(?: title="[^"]*")?>([^<]*)</span>)re");
  for (std::sregex_iterator it(body.begin(), body.end(), value), last; it != last; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

TEST(Rows, JoinThroughAnOutgoingKey) {
  auto s = newSheet("test.orders");
  s.join(0, "orders_customer_id_fkey");
  auto r = s.load();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(sorted(gridRows(r.body, kNull)),
            sorted(queryRows("SELECT o.id::text, o.total::text, o.status, o.customer_id::text, "
                             "c.id::text, c.name "
                             "FROM test.orders o "
                             "LEFT JOIN test.customers c ON o.customer_id = c.id",
                             kNull)));
}

TEST(Rows, JoinThroughAnIncomingKeyKeepsRowsWithoutPartner) {
  auto s = newSheet("test.customers");
  s.join(0, "orders_customer_id_fkey");
  auto got = gridRows(s.load().body, kNull);
  EXPECT_EQ(sorted(got),
            sorted(queryRows("SELECT c.id::text, c.name, o.id::text, o.total::text, o.status, "
                             "o.customer_id::text "
                             "FROM test.customers c "
                             "LEFT JOIN test.orders o ON o.customer_id = c.id",
                             kNull)));
  // Customer 5 has no orders: one row, every orders cell NULL.
  auto five = std::count_if(got.begin(), got.end(), [](auto& row) { return row[0] == "5"; });
  EXPECT_EQ(five, 1);
  for (auto& row : got) {
    if (row[0] == "5") {
      EXPECT_EQ(std::vector<std::string>(row.begin() + 2, row.end()),
                std::vector<std::string>(4, "<null>"));
    }
  }
}

TEST(Rows, StarOfTwoJoinsOnTheBaseTable) {
  auto s = newSheet("test.orders");
  s.join(0, "orders_customer_id_fkey");
  s.join(1, "order_products_order_id_fkey");
  auto r = s.load();
  EXPECT_NE(r.body.find("<th colspan=\"4\">test.orders</th><th colspan=\"2\">test.customers</th>"
                        "<th colspan=\"2\">test.order_products <span class=\"tag "
                        "read-only-marker\">no primary key: read-only</span></th>"),
            std::string::npos);
  auto got = gridRows(r.body, kNull);
  EXPECT_EQ(got.size(), 36u);
  EXPECT_EQ(
      sorted(got),
      sorted(queryRows("SELECT o.id::text, o.total::text, o.status, o.customer_id::text, "
                       "c.id::text, c.name, p.order_id::text, p.product_id::text "
                       "FROM test.orders o LEFT JOIN test.customers c ON o.customer_id = c.id "
                       "LEFT JOIN test.order_products p ON p.order_id = o.id",
                       kNull)));
}

TEST(Rows, HiddenColumnsAndTheirFiltersStayOutOfTheQuery) {
  auto s = newSheet("test.orders");
  s.join(0, "orders_customer_id_fkey");
  s.pref("test.orders", "status", /*hide=*/true, /*sortOn=*/true, /*ascending=*/true, "='nothing'");
  s.pref("test.customers", "name", /*hide=*/true, false, false, "");
  auto r = s.load();
  auto sql = lastQuery(server().log());
  EXPECT_EQ(sql.find("status"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("\"name\""), std::string::npos) << sql;
  EXPECT_EQ(sql.find("WHERE"), std::string::npos) << sql;
  // Only the keys order the rows: the hidden column's sort is left out.
  EXPECT_NE(sql.find(" ORDER BY \"test\".\"orders\".\"id\" ASC, \"test\".\"customers\".\"id\" ASC "
                     "LIMIT $1 OFFSET $2"),
            std::string::npos)
      << sql;
  EXPECT_EQ(r.body.find("<span>status</span>"), std::string::npos);
  EXPECT_EQ(r.body.find("<span>name</span>"), std::string::npos);
  auto got = gridRows(r.body, kNull);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0].size(), 4u);  // id, total, customer_id, customers.id
}

TEST(Rows, FiltersAndOrderingsGoInTableThenColumnOrder) {
  auto s = newSheet("test.orders");
  s.join(0, "orders_customer_id_fkey");
  // Stored in an order unlike the sheet's: the joined table first, then the
  // base table's columns backwards.
  s.pref("test.customers", "name", false, /*sortOn=*/true, /*ascending=*/true, "");
  s.pref("test.orders", "status", false, false, false, "='unfilled'");
  s.pref("test.orders", "total", false, /*sortOn=*/true, /*ascending=*/false, ">40");
  s.pref("test.orders", "id", false, /*sortOn=*/true, /*ascending=*/true, "");
  auto r = s.load();
  auto sql = lastQuery(server().log());
  EXPECT_NE(
      sql.find(
          " WHERE \"test\".\"orders\".\"total\" > 40 AND \"test\".\"orders\".\"status\" = "
          "'unfilled' ORDER BY \"test\".\"orders\".\"id\" ASC, "
          "\"test\".\"orders\".\"total\" DESC NULLS LAST, \"test\".\"customers\".\"name\" ASC, "
          "\"test\".\"orders\".\"id\" ASC, \"test\".\"customers\".\"id\" ASC "
          "LIMIT $1 OFFSET $2"),
      std::string::npos)
      << sql;
  auto got = gridRows(r.body, kNull);
  EXPECT_EQ(got, queryRows("SELECT o.id::text, o.total::text, o.status, o.customer_id::text, "
                           "c.id::text, c.name "
                           "FROM test.orders o "
                           "LEFT JOIN test.customers c ON o.customer_id = c.id "
                           "WHERE o.total > 40 AND o.status = 'unfilled' ORDER BY o.id",
                           kNull));
}

// Preferences, extra columns and cell texts of a sheet are read together
// at every load: each sheet sees only its own, columns in position order and
// each cell in its place, whatever order they were stored in.
TEST(Rows, EachSheetLoadsItsOwnPreferencesAndExtraColumns) {
  auto a = newSheet("test.orders");
  auto b = newSheet("test.orders");
  a.pref("test.orders", "status", /*hide=*/true, false, false, "");
  for (const char* name : {"second", "first"}) {
    column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, $2, $3)",
           {a.id, std::string(name) == "first" ? 0 : 1, name});
  }
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'other')", {b.id});
  cell(a, 1, 2, "=10+1");
  cell(a, 0, 1, "=20+2");
  cell(a, 1, 0, "=30+3");
  cell(b, 0, 0, "=40+4");

  auto ra = a.load({{"limit", "3"}});
  ASSERT_EQ(ra.status, 200);
  EXPECT_EQ(ra.body.find("<span>status</span>"), std::string::npos);
  auto first = ra.body.find("value=\"first\" hx-post=\"/rename-column\"");
  auto second = ra.body.find("value=\"second\" hx-post=\"/rename-column\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(ra.body.find("value=\"other\""), std::string::npos);
  // Row by row, column by column as the grid shows them.
  EXPECT_EQ(values(ra.body), (std::vector<std::string>{"1,0=30+3", "0,1=20+2", "1,2=10+1"}));
  EXPECT_NE(ra.body.find("<span class=\"extra-cell-value\">33</span>"), std::string::npos);

  auto rb = b.load({{"limit", "3"}});
  EXPECT_NE(rb.body.find("<span>status</span>"), std::string::npos);
  EXPECT_NE(rb.body.find("value=\"other\" hx-post=\"/rename-column\""), std::string::npos);
  EXPECT_EQ(rb.body.find("value=\"first\""), std::string::npos);
  EXPECT_EQ(values(rb.body), (std::vector<std::string>{"0,0=40+4"}));

  // The load's log lines keep their order.
  auto log = server().log();
  auto at = log.rfind("Retrieved 0 column prefs");
  ASSERT_NE(at, std::string::npos);
  size_t last = at;
  for (const char* line : {"Query: ", "Retrieved 3 rows from test.orders",
                           "Loaded 1 custom columns", "Loaded custom column cells"}) {
    auto next = log.find(line, last);
    ASSERT_NE(next, std::string::npos) << line;
    last = next;
  }
}

// Every load evaluates the texts stored at that moment: texts changed,
// added or removed since the last load, and cells a smaller page left out.
TEST(Rows, EveryLoadEvaluatesTheTextsStoredThen) {
  auto s = newSheet("fx.many");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  cell(s, 0, 0, "=1+1");
  cell(s, 0, 1, "=2+2");
  cell(s, 0, 2, "=3+3");
  auto three = [&] { return shown(s.load({{"limit", "3"}}).body); };
  EXPECT_EQ(three(), (std::vector<std::string>{"2", "4", "6"}));

  cell(s, 0, 1, "=20+2");
  EXPECT_EQ(three(), (std::vector<std::string>{"2", "22", "6"}));
  column(
      "DELETE FROM gridmeta.sheetcells WHERE j = 0 AND sheetcol_id IN (SELECT id FROM "
      "gridmeta.sheetcols WHERE sheet_id = $1)",
      {s.id});
  EXPECT_EQ(three(), (std::vector<std::string>{"", "22", "6"}));
  cell(s, 0, 0, "=5");
  EXPECT_EQ(three(), (std::vector<std::string>{"5", "22", "6"}));

  // A page of one row evaluates only the first cell; the next full page
  // evaluates them all again.
  EXPECT_EQ(shown(s.load({{"limit", "1"}}).body), (std::vector<std::string>{"5"}));
  cell(s, 0, 2, "=x1+x2");
  EXPECT_EQ(three(), (std::vector<std::string>{"5", "22", "27"}));
  EXPECT_EQ(values(s.load({{"limit", "3"}}).body),
            (std::vector<std::string>{"0,0=5", "0,1=20+2", "0,2=x1+x2"}));
}

// Formulas as a spreadsheet shows them, pushed-down aggregates included.
// The window n2:n2 holds only NULL: that used to fail the whole load.
TEST(Rows, FormulasShowSpreadsheetValues) {
  auto s = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  struct Case {
    const char* formula;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"=SUM(n2:n2)", "0"},
      {"=MAX(n2:n2)", "0"},
      {"=MIN(n2:n2, 7)", "7"},
      {"=SUM(n1:n3)", "3"},
      {"=@SUM(n1:n3)", "3"},
      {"=1/0", "#DIV/0!"},
      {"=n3*1.98", "5.94"},
      {"=ROUND(n3/7, 2)", "0.43"},
      {R"(=COUNTIF(t1:t3, "x"))", "1"},
      {"=COUNTIF(n1:n3, 3)", "1"},
      {R"(=COUNTIF(n1:n3, "<>3"))", "2"},  // everything but 3, the NULL too
      // Counted by the database over the window: NULL is no value, an
      // empty text is one, and a text column holds no numbers.
      {"=COUNT(n1:n3)", "2"},
      {"=COUNTA(t1:t3)", "2"},
      {"=COUNT(t1:t3)", "0"},
      {"=COUNTA(n2:n3, 1)", "2"},
      {R"(=LOWER(UPPER("Ärger")))", "ärger"},
      // Errors show the spreadsheet's codes.
      {"=nosuch1", "#REF!"},
      {"=NOSUCH(1)", "#NAME?"},
      {"=IF(1)", "#N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    cell(s, 0, 0, c.formula);
    auto r = s.load();
    ASSERT_EQ(r.status, 200) << r.body << server().log().substr(server().log().size() - 2000);
    EXPECT_EQ(shown(r.body).at(0), c.shown);
  }
}

// Regression: a formula saw only the cells before it (above, or in
// columns to the left), the rest as empty. Cells are now evaluated as
// their values are needed; a circle is an error, never a hang.
TEST(Rows, FormulasReadCellsInAnyOrder) {
  auto s = newSheet("fx.many");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x'), ($1, 1, 'y')",
         {s.id});
  cell(s, 0, 0, "=x2*2");
  cell(s, 0, 1, "=y1+1");
  cell(s, 1, 0, "=5");
  cell(s, 0, 2, "=x4");
  cell(s, 0, 3, "=x3+1");
  cell(s, 1, 1, "=SUM(y1:y3)");
  cell(s, 1, 2, "=IFERROR(x3, \"circle\")");
  auto r = s.load({{"limit", "5"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Row by row: x, y. SUM(y1:y3) in y2 reads itself.
  EXPECT_EQ(shown(r.body), (std::vector<std::string>{"12", "5", "6", "#REF!", "#REF!", "circle",
                                                     "#REF!", "", "", ""}));
  EXPECT_NE(r.body.find("a circular reference: this formula needs its own value"),
            std::string::npos);
}

// What formulas read of database columns: hidden columns still compute,
// and ranges cover the rows the sheet shows, its filters applied.
// Regression: a hidden column was #REF!, and pushed-down aggregates
// counted the whole table.
TEST(Rows, FormulasReadWhatTheSheetHolds) {
  struct Case {
    const char* formula;
    const char* shown;
  };
  auto s = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  s.pref("fx.texts", "n", /*hide=*/true, false, false, "");
  for (const Case& c : {Case{"=n3*2", "6"}, Case{"=SUM(n1:n3)", "3"}, Case{"=COUNT(n:n)", "2"}}) {
    cell(s, 0, 0, c.formula);
    auto r = s.load();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(shown(r.body).at(0), c.shown) << c.formula;
  }

  auto f = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {f.id});
  f.pref("fx.texts", "t", false, false, false, "is not null");  // ids 1 and 3
  for (const Case& c : {Case{"=COUNTA(id:id)", "2"}, Case{"=SUM(n:n)", "3"}, Case{"=n2", "3"},
                        Case{"=MAX(id1:id2)", "3"}, Case{R"(=COUNTIF(t:t, "x"))", "1"}}) {
    cell(f, 0, 0, c.formula);
    auto r = f.load();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(shown(r.body).at(0), c.shown) << c.formula;
  }
}

// Regression: aggregates PostgreSQL could not compute over a column's type
// failed the whole load with a 500. They are the cell's error, or the
// value a spreadsheet gives.
TEST(Rows, AggregatesOverAnyColumnTypeAnswerInTheCell) {
  struct Case {
    const char* formula;
    const char* shown;
  };
  auto s = newSheet("fx.people");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  const Case cases[] = {
      {"=SUM(name:name)", "0"},
      {"=SUM(doc:doc)", "0"},
      {"=MAX(born:born)", "2001-01-01"},
      {R"(=COUNTIF(born:born, ">2000-01-01"))", "1"},
      {R"(=SUMIF(name:name, "r*", id:id))", "3"},
      {R"(=COUNTIF(doc:doc, ">1"))", "0"},
      {"=AVERAGE(doc:doc)", "#DIV/0!"},
  };
  for (const Case& c : cases) {
    cell(s, 0, 0, c.formula);
    auto r = s.load();
    ASSERT_EQ(r.status, 200) << c.formula << ": " << r.body;
    EXPECT_EQ(shown(r.body).at(0), c.shown) << c.formula;
  }
}

// A failed formula is kept like any other: the cell shows the code and
// gives the words on hover.
TEST(Rows, FormulaErrorsShowTheirWordsOnHover) {
  auto s = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  cell(s, 0, 0, "=n1+nosuch1");
  auto body = s.load().body;
  EXPECT_NE(
      body.find(R"(<span class="extra-cell-value" title="no such column nosuch">#REF!</span>)"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find(R"(value="=n1+nosuch1")"), std::string::npos);
}

// TODAY is the database's current_date, as the grid shows a date.
TEST(Rows, TodayIsTheDatabaseDate) {
  auto s = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'x')", {s.id});
  cell(s, 0, 0, "=TODAY()");
  EXPECT_EQ(shown(s.load().body).at(0), queryRows("SELECT current_date::text", kNull).at(0).at(0));
}

// Filters typed as people type them select what the same condition
// written by hand selects.
TEST(Rows, FiltersAsPeopleTypeThem) {
  struct Case {
    const char* table;
    const char* col;
    const char* filter;
    const char* where;  // over o (orders) and c (customers)
  };
  const std::vector<Case> cases = {
      {"test.orders", "status", "shipped", "o.status = 'shipped'"},
      {"test.orders", "status", "<> 'shipped'", "o.status <> 'shipped'"},
      {"test.orders", "status", "!= shipped ", "o.status <> 'shipped'"},
      {"test.orders", "status", "ilike 'SH%'", "o.status ILIKE 'sh%'"},
      {"test.orders", "status", "like 'S%'", "false"},
      {"test.orders", "status", "in (shipped, 'delivered')",
       "o.status IN ('shipped', 'delivered')"},
      {"test.orders", "total", "> 1.5", "o.total > 1.5"},
      {"test.orders", "total", ">1e3", "o.total > 1000"},
      {"test.orders", "total", "< 2,000.5", "o.total < 2000.5"},
      {"test.orders", "total", "= (41.55, 15)", "o.total IN (41.55, 15)"},
      {"test.orders", "total", "like '41%'", "o.total::text LIKE '41%'"},
      {"test.orders", "total", "is not null", "o.total IS NOT NULL"},
      // Both tables have an id; the filtered column's own table is meant.
      {"test.orders", "customer_id", "= id", "o.customer_id = o.id"},
      {"test.customers", "name", "is null", "c.name IS NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.col) + " " + c.filter);
    auto s = newSheet("test.orders");
    s.join(0, "orders_customer_id_fkey");
    s.pref(c.table, c.col, false, false, false, c.filter);
    auto r = s.load();
    ASSERT_EQ(r.body.find("has-text-danger"), std::string::npos) << r.body;
    EXPECT_EQ(
        sorted(gridRows(r.body, kNull)),
        sorted(queryRows("SELECT o.id::text, o.total::text, o.status, o.customer_id::text, "
                         "c.id::text, c.name "
                         "FROM test.orders o LEFT JOIN test.customers c ON o.customer_id = c.id "
                         "WHERE " +
                             std::string(c.where),
                         kNull)));
  }
}

// Quotes and backslashes in a filter are text to match; dates compare as
// dates, and with LIKE as the text they show; json as the text it shows.
TEST(Rows, FilterTextWithQuotesAndDates) {
  struct Case {
    const char* table;
    const char* col;
    const char* filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"fx.people", "name", "= 'O''Brien'", {"1"}},
      {"fx.people", "name", "O'Brien", {"1"}},
      {"fx.people", "name", R"(back\slash)", {"2"}},
      {"fx.people", "name", R"(like '%\\%')", {"2"}},
      {"fx.people", "name", "Rock", {"3"}},
      {"fx.people", "born", "> 2000-01-01", {"3"}},
      {"fx.people", "born", "is null", {"2"}},
      {"fx.people", "born", "like 1990-%", {"1"}},
      {"fx.people", "born", "not like '2001%'", {"1"}},
      // json has no =: its text is compared.
      {"fx.people", "doc", R"({"a": 1})", {"1"}},
      {"fx.people", "doc", "<> '[1]'", {"1"}},
      // Types of their own have no LIKE, but for citext's (blind to case).
      {"fx.moods", "m", "like gl%", {"1"}},
      {"fx.moods", "m", "fine", {"2"}},
      {"fx.moods", "nick", "like BO%", {"1"}},
      {"fx.tagged", "tags", "like %a%", {"1"}},
      {"fx.tagged", "at", "like '(1,%'", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.col + " " + c.filter);
    auto s = newSheet(c.table);
    s.pref(c.table, c.col, false, false, false, c.filter);
    auto r = s.load();
    ASSERT_EQ(r.body.find("has-text-danger"), std::string::npos) << r.body;
    std::vector<std::string> ids;
    for (const auto& row : gridRows(r.body, kNull)) ids.push_back(row[0]);
    EXPECT_EQ(ids, c.ids);
  }
}

// A filter that fails the load leaves the header in place and says why
// under that column's filter, in the column's words; the grid's one line
// names the column, and the database's own words wait in a <details>.
TEST(Rows, LoadErrorsShowUnderTheFilter) {
  struct Case {
    const char* table;
    std::vector<std::pair<const char*, const char*>> filters;  // column, filter
    const char* guilty;
    std::string message;  // under the guilty column's filter
    bool detail;          // the database refused it
  };
  const std::vector<Case> cases = {
      // Refused by the builder.
      {"test.orders",
       {{"total", "~x"}},
       "total",
       "total is a number: ~x cannot be compared",
       false},
      {"test.orders",
       {{"total", "='abc'"}},
       "total",
       "total is a number: &#39;abc&#39; cannot be compared",
       false},
      // Accepted by the builder, refused by the database.
      {"test.orders",
       {{"total", "> 1e999999"}},
       "total",
       "total: the value is out of range (value overflows numeric format)",
       true},
      {"fx.people",
       {{"born", "Rock"}},
       "born",
       "born is of type date: &#39;Rock&#39; cannot be compared",
       true},
      // Of two filters only the one the database refuses is blamed.
      {"fx.people",
       {{"name", "Rock"}, {"born", "> yesterday-ish"}},
       "born",
       "born is of type date: &#39;yesterday-ish&#39; cannot be compared",
       true},
      {"fx.people",
       {{"born", "> 2000-01-01"}, {"name", "= 'x'"}, {"id", "> 1e999999"}},
       "id",
       "id: the value is out of range",
       true},
      // Types whose input refuses text without a code of its own.
      {"fx.tagged",
       {{"tags", "abc"}},
       "tags",
       "tags: the database could not read the filter as a value of this column (",
       true},
      {"fx.tagged",
       {{"tags", "abc"}, {"name", "one"}},
       "tags",
       "tags: the database could not read the filter as a value of this column (",
       true},
      // Types information_schema calls USER-DEFINED and ARRAY, by name.
      {"fx.tagged",
       {{"at", "'(1,2)'"}},
       "at",
       "at: the database could not read the filter as a value of this column (",
       true},
      {"fx.tagged",
       {{"at", "(1,2)"}},
       "at",
       "at is of type fx.spot: &#39;1&#39; cannot be compared",
       true},

      {"fx.tagged",
       {{"nums", "abc"}},
       "nums",
       "nums is of type integer[]: &#39;abc&#39; cannot be compared",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.filters.back().second);
    auto s = newSheet(c.table);
    for (const auto& [col, filter] : c.filters) s.pref(c.table, col, false, false, false, filter);
    auto r = s.load();
    EXPECT_EQ(r.status, 200);
    auto at = r.body.find("\"><tr><td colspan=", r.body.find("<tbody data-longest="));
    ASSERT_NE(at, std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<span class=\"has-text-danger\">The filter on " + std::string(c.guilty) +
                              " was refused.</span>",
                          at),
              std::string::npos)
        << r.body.substr(at);
    EXPECT_EQ(r.body.find("SELECT"), std::string::npos) << r.body.substr(at);
    EXPECT_EQ(r.body.find("<details", at) != std::string::npos, c.detail) << r.body.substr(at);
    EXPECT_TRUE(gridRows(r.body, kNull).empty());
    // The message sits under the guilty column's filter, and only there.
    auto header = r.body.find("<span>" + std::string(c.guilty) + "</span>");
    ASSERT_NE(header, std::string::npos);
    auto message = r.body.find("<p class=\"help is-danger filter-error\">" + c.message);
    ASSERT_NE(message, std::string::npos) << r.body.substr(0, at);
    EXPECT_GT(message, header);
    EXPECT_LT(message, r.body.find("</th>", header));
    EXPECT_EQ(r.body.find("filter-error", r.body.find("</p>", message)), std::string::npos);
  }
}

TEST(Rows, NullAndEmptyTextDifferOnlyInClass) {
  auto r = newSheet("fx.texts").load();
  EXPECT_EQ(sorted(gridRows(r.body, kNull)),
            (Rows{{"1", "", "0"}, {"2", "<null>", "<null>"}, {"3", "x", "3"}}));
  EXPECT_NE(r.body.find("<td><span></span></td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td class=\"is-null\"><span></span></td>"), std::string::npos);
}

// Regression: a descending sort listed NULL first (PostgreSQL's default for
// DESC), where spreadsheets put blanks last whichever way they sort. A
// formula reading row 1 and the pages' windows share the order.
TEST(Rows, SortsPutNullLastBothWays) {
  auto s = newSheet("fx.texts");
  column("INSERT INTO gridmeta.sheetcols (sheet_id, i, colname) VALUES ($1, 0, 'A')", {s.id});
  cell(s, 0, 0, "=id1");
  struct Case {
    const char* column;
    bool ascending;
    std::vector<std::string> ids;  // in grid order
  };
  const std::array cases = {
      Case{"n", false, {"3", "1", "2"}},
      Case{"n", true, {"1", "3", "2"}},
      Case{"t", false, {"3", "1", "2"}},
      Case{"t", true, {"1", "3", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + (c.ascending ? " ascending" : " descending"));
    column("DELETE FROM gridmeta.column_prefs WHERE sheet_id = $1", {s.id});
    s.pref("fx.texts", c.column, false, /*sortOn=*/true, c.ascending, "");
    auto r = s.load();
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    for (const auto& row : gridRows(r.body, kNull)) ids.push_back(row[0]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(shown(r.body).at(0), c.ids[0]);
    // The second page of one row starts where the first left off.
    auto second = s.load({{"limit", "1"}, {"offset", "1"}});
    ASSERT_EQ(gridRows(second.body, kNull).size(), 1u);
    EXPECT_EQ(gridRows(second.body, kNull)[0][0], c.ids[1]);
  }
}

TEST(Rows, Limit) {
  auto s = newSheet("fx.many");
  struct Case {
    const char* limit;  // nullptr: no field
    size_t rows;
  };
  const std::vector<Case> cases = {
      {nullptr, 100}, {"", 100}, {"1", 1}, {"7", 7}, {"150", 150}, {"151", 150}, {"10000", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "absent");
    auto started = std::chrono::steady_clock::now();
    auto r = c.limit ? s.load({{"limit", c.limit}}) : s.load();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(gridRows(r.body, kNull).size(), c.rows);
    EXPECT_EQ(r.body.find("has-text-danger"), std::string::npos);
    // The cell lists are not sized for the limit asked for.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // What the page cannot use is refused in words before any SQL runs (it
  // used to be the database's error about LIMIT).
  for (const char* bad : {"-1", "0", "+7", "10001", "9223372036854775807"}) {
    auto r = s.load({{"limit", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body,
              "<span class=\"has-text-danger\">Rows per page must be a whole number from 1 to "
              "10000.</span>")
        << bad;
  }
  EXPECT_TRUE(server().running());
}

}  // namespace
