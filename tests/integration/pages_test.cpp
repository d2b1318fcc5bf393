// Pages of a sheet through the real server: the order rows come in without
// a sort, paging across the end of a table, offsets and limits people (or
// pages) send, extra cells and formulas on later pages, and counting.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "sheets/count.h"
#include "support/grid.h"
#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::gridRows;
using testing_support::Reply;
using testing_support::scalar;
using testing_support::Server;

namespace {

Server& server() {
  static bool created =
      (column("CREATE SCHEMA pg;"
              // Inserted out of key order, and one row updated, so that the
              // physical order is not the key order.
              "CREATE TABLE pg.nums (id int PRIMARY KEY, price int);"
              "INSERT INTO pg.nums SELECT i, i * 10 FROM generate_series(25, 1, -1) i;"
              "UPDATE pg.nums SET price = 30 WHERE id = 3;"
              "CREATE TABLE pg.twenty (id int PRIMARY KEY);"
              "INSERT INTO pg.twenty SELECT generate_series(1, 20);"
              "CREATE TABLE pg.dups (id int PRIMARY KEY, grp int);"
              "INSERT INTO pg.dups SELECT i, i % 3 FROM generate_series(9, 1, -1) i;"
              "CREATE TABLE pg.nokey (v int);"
              "INSERT INTO pg.nokey VALUES (2), (1), (2), (1), (3), (3), (1);"
              // No primary key, but a unique key over NOT NULL columns (and a
              // nullable unique column, which cannot order rows alone).
              "CREATE TABLE pg.ukey (code int NOT NULL UNIQUE, other int UNIQUE);"
              "INSERT INTO pg.ukey VALUES (3, NULL), (1, NULL), (2, 7);"
              // Past what a grid load counts by itself.
              "CREATE TABLE pg.big (id int PRIMARY KEY);"
              "INSERT INTO pg.big SELECT generate_series(1, 20000);"
              "ANALYZE pg.big;"
              // Types without an order of their own, and jsonb, which has one.
              "CREATE TABLE pg.shapes (id int PRIMARY KEY, doc json, pt point, x xml, jb jsonb);"
              "INSERT INTO pg.shapes VALUES"
              "  (1, '{\"b\": 1}', '(10,1)', '<b/>', '9'),"
              "  (2, '{\"a\": 2}', '(2,5)', '<c/>', '10'),"
              "  (3, '{\"c\": 0}', '(1,9)', '<a/>', '-1');"
              // Names the grid cannot read: a column's (as CSV imports make
              // them) and a table's.
              "CREATE TABLE pg.imported (id int PRIMARY KEY, \"addr.city\" text, \"Name\" text);"
              "INSERT INTO pg.imported VALUES (1, 'Oslo', 'Ann');"
              "CREATE TABLE pg.\"v1.2\" (id int PRIMARY KEY);"),
       true);
  static Server s({"--create-example-tables"});
  (void)created;
  return s;
}

struct Sheet {
  int64_t id;
  std::string sid() const { return std::to_string(id); }
  Reply get(const std::string& path, const Fields& extra = {}) const {
    Fields fields{{"sheet_id", sid()}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return server().get(path, fields);
  }
  Reply post(const std::string& path, const Fields& extra = {}) const {
    Fields fields{{"sheet_id", sid()}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return server().post(path, fields);
  }
  Reply page(int64_t offset, int64_t limit) const {
    return get("/table", {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}});
  }
  void sort(const std::string& table, const std::string& col, bool ascending) const {
    auto r = post("/set-column-prefs", {{"table_name", table},
                                        {"col_name", col},
                                        {"sorton", "true"},
                                        {"ascending", ascending ? "true" : "false"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void filter(const std::string& table, const std::string& col, const std::string& f) const {
    auto r = post("/set-column-prefs", {{"table_name", table}, {"col_name", col}, {"filter", f}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string addColumn() const {
    auto r = post("/add-column");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re(<th data-col-id="(\d+)")re")));
    return m[1].str();
  }
};

Sheet newSheet(const std::string& table) { return {server().createSheet(table)}; }

// The first cell of every grid row.
std::vector<std::string> firstCells(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& row : gridRows(body)) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string rangeText(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"re(<span class="pager-range">([^<]*)</span>)re")))
    return "<none>";
  return m[1].str();
}

bool nextEnabled(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"re(<button class="[^"]*pager-next"[^>]*>)re")))
    return false;
  return m[0].str().find("disabled") == std::string::npos;
}

// The shown value of extra cell j (whole-sheet row) of column `colId`.
std::string extraValue(const std::string& body, const std::string& colId, int j) {
  std::regex cell("hx-vals=\"\\{&#34;col_id&#34;:" + colId + ",&#34;j&#34;:" + std::to_string(j) +
                  "\\}\"[^>]*>.*?<span class=\"extra-cell-value\">([^<]*)</span>");
  std::smatch m;
  if (!std::regex_search(body, m, cell)) return "<no cell>";
  return m[1].str();
}

TEST(Pages, WithoutASortRowsComeInKeyOrder) {
  auto s = newSheet("pg.nums");
  auto r = s.page(0, 100);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(firstCells(r.body), ids(1, 25));
  // An edited row stays where it was.
  column("UPDATE pg.nums SET price = 11 WHERE id = 8");
  EXPECT_EQ(firstCells(s.page(0, 100).body), ids(1, 25));
  column("UPDATE pg.nums SET price = 80 WHERE id = 8");
  EXPECT_EQ(r.body.find("pager-note"), std::string::npos);  // it has a key: nothing to say
}

TEST(Pages, AcrossTheEndOfATable) {
  struct Case {
    std::string table;
    int64_t offset, limit;
    std::vector<std::string> rows;
    std::string range;
    bool next;
  };
  const std::vector<Case> cases = {
      // A small sheet is counted with the page (the planner's guess for a
      // table never analyzed can be far off).
      {"pg.nums", 0, 10, ids(1, 10), "Rows 1–10 of 25", true},
      {"pg.nums", 10, 10, ids(11, 20), "Rows 11–20 of 25", true},
      {"pg.nums", 20, 10, ids(21, 25), "Rows 21–25 of 25", false},
      // Exactly the last page: the row after it is looked for, not counted.
      {"pg.twenty", 10, 10, ids(11, 20), "Rows 11–20 of 20", false},
      {"pg.twenty", 0, 20, ids(1, 20), "Rows 1–20 of 20", false},
      {"pg.twenty", 20, 10, {}, "No rows here: the sheet ends before row 21", false},
      {"pg.twenty", 500, 10, {}, "No rows here: the sheet ends before row 501", false},
      {"pg.twenty", 0, 19, ids(1, 19), "Rows 1–19 of 20", true},
      // A large one shows the planner's estimate until asked to count.
      {"pg.big", 100, 100, ids(101, 200), "Rows 101–200 of about 20,000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " at " + std::to_string(c.offset) + "+" + std::to_string(c.limit));
    auto r = newSheet(c.table).page(c.offset, c.limit);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(firstCells(r.body), c.rows);
    EXPECT_EQ(nextEnabled(r.body), c.next);
    EXPECT_EQ(rangeText(r.body), c.range);
    EXPECT_EQ(r.body.find("Count exactly") != std::string::npos,
              c.range.find("about") != std::string::npos);
  }
}

TEST(Pages, ANextPageAppearsAfterAnInsert) {
  column(
      "CREATE TABLE pg.growing (id int PRIMARY KEY); INSERT INTO pg.growing SELECT "
      "generate_series(1, 10)");
  auto s = newSheet("pg.growing");
  auto r = s.page(5, 5);
  EXPECT_EQ(firstCells(r.body), ids(6, 10));
  EXPECT_FALSE(nextEnabled(r.body));
  column("INSERT INTO pg.growing VALUES (11)");
  r = s.page(5, 5);
  EXPECT_TRUE(nextEnabled(r.body));
  EXPECT_EQ(firstCells(s.page(10, 5).body), ids(11, 11));
}

// Pages put together list every row once: ties in the user's sort are
// broken by the key, or by the stored position where there is none.
TEST(Pages, TiesAndTablesWithoutKeyNeitherRepeatNorSkip) {
  auto dups = newSheet("pg.dups");
  dups.sort("pg.dups", "grp", /*ascending=*/true);
  std::vector<std::string> all;
  for (int offset = 0; offset < 9; offset += 2) {
    auto page = firstCells(dups.page(offset, 2).body);
    all.insert(all.end(), page.begin(), page.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"3", "6", "9", "1", "4", "7", "2", "5", "8"}));

  auto nokey = newSheet("pg.nokey");
  auto whole = firstCells(nokey.page(0, 100).body);
  std::vector<std::string> paged;
  for (int offset = 0; offset < 7; offset += 3) {
    auto r = nokey.page(offset, 3);
    auto page = firstCells(r.body);
    paged.insert(paged.end(), page.begin(), page.end());
    // The page says the order is the stored one, which edits change.
    EXPECT_NE(r.body.find("has no primary key"), std::string::npos);
  }
  EXPECT_EQ(paged, whole);

  // A unique key over NOT NULL columns orders the rows, and nothing need be said.
  auto ukey = newSheet("pg.ukey").page(0, 10);
  EXPECT_EQ(firstCells(ukey.body), ids(1, 3));
  EXPECT_EQ(ukey.body.find("pager-note"), std::string::npos);
  auto sortedRows = whole;
  std::sort(sortedRows.begin(), sortedRows.end());
  EXPECT_EQ(sortedRows, (std::vector<std::string>{"1", "1", "1", "2", "2", "3", "3"}));
}

// A column of a type PostgreSQL cannot order sorts by its text, rather than
// failing the grid; a type with an order keeps it.
TEST(Pages, SortsOnTypesWithoutAnOrderUseTheirText) {
  struct Case {
    const char* col;
    std::vector<std::string> ascending;  // ids
  };
  const Case cases[] = {
      {"doc", {"2", "1", "3"}},
      {"pt", {"3", "1", "2"}},
      {"x", {"3", "1", "2"}},
      {"jb", {"3", "1", "2"}},  // -1, 9, 10: as numbers, not as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col);
    auto s = newSheet("pg.shapes");
    s.sort("pg.shapes", c.col, /*ascending=*/true);
    auto r = s.page(0, 10);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("has-text-danger"), std::string::npos) << r.body;
    EXPECT_EQ(firstCells(r.body), c.ascending);
    s.sort("pg.shapes", c.col, /*ascending=*/false);
    auto descending = c.ascending;
    std::reverse(descending.begin(), descending.end());
    EXPECT_EQ(firstCells(s.page(0, 10).body), descending);
  }
}

// A name with a dot in it is refused in words that name it, and a column
// so named can be hidden to read the rest.
TEST(Pages, NamesWithADotAreRefusedInPlainWords) {
  auto imported = newSheet("pg.imported");
  auto r = imported.page(0, 10);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("The grid cannot read pg.imported: its column &#34;addr.city&#34; has a "
                        "dot or a double quote in its name"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(gridRows(r.body).empty());
  auto hidden =
      imported.post("/set-column-prefs",
                    {{"table_name", "pg.imported"}, {"col_name", "addr.city"}, {"hide", "true"}});
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(gridRows(imported.page(0, 10).body),
            (std::vector<std::vector<std::string>>{{"1", "Ann"}}));

  r = newSheet("pg.v1.2").page(0, 10);
  EXPECT_NE(r.body.find("The grid cannot read pg.v1.2: a dot or a double quote in a schema"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("cross-database"), std::string::npos);
}

// Every route that answers the grid reads the page fields before anything
// else, and refuses what it cannot use in words, changing nothing.
TEST(Pages, OffsetAndLimitGarbageOnEveryGridRoute) {
  auto s = newSheet("pg.nums");
  const std::string col = s.addColumn();
  const std::string limitMessage = "Rows per page must be a whole number from 1 to 10000.";
  const std::string offsetMessage =
      "The first row of a page must be a whole number, 0 or more (at most 18 digits).";
  struct Bad {
    const char* field;
    const char* value;
  };
  const Bad bad[] = {
      {"limit", "abc"},
      {"limit", "-5"},
      {"limit", "0"},
      {"limit", "10001"},
      {"limit", "1e3"},
      {"limit", "99999999999999999999"},
      {"limit", " 5"},
      {"offset", "abc"},
      {"offset", "-5"},
      {"offset", "1e3"},
      {"offset", "99999999999999999999"},
      {"offset", "+3"},
  };
  struct Route {
    const char* method;
    const char* path;
    Fields fields;
  };
  const Route routes[] = {
      {"GET", "/table", {}},
      {"GET", "/count", {}},
      {"GET", "/new-row", {{"table_name", "pg.nums"}, {"pk-pg.nums id", "1"}}},
      {"POST", "/add-row", {{"column-pg.nums id", "900"}}},
      {"POST", "/add-column", {}},
      {"POST", "/rename-column", {{"col_id", col}, {"col_name", "renamed"}}},
      {"POST", "/delete-column", {{"col_id", col}}},
      {"POST",
       "/set-column-prefs",
       {{"table_name", "pg.nums"}, {"col_name", "id"}, {"filter", "> 1"}}},
      {"POST", "/unhide-columns", {}},
      {"POST", "/clear-filters", {}},
      {"POST", "/set-extra-cell", {{"col_id", col}, {"j", "0"}, {"formula", "=1"}}},
      {"POST", "/fill-column-down", {{"col_id", col}, {"j", "0"}, {"formula", "=1"}}},
  };
  const std::string before = *scalar(
      "SELECT (SELECT count(*) FROM pg.nums) || '/' || (SELECT count(*) FROM gridmeta.sheetcols) "
      "|| '/' || (SELECT count(*) FROM gridmeta.sheetcells) || '/' || "
      "(SELECT count(*) FROM gridmeta.column_prefs)");
  for (const auto& route : routes) {
    for (const auto& b : bad) {
      SCOPED_TRACE(std::string(route.path) + " " + b.field + "=" + b.value);
      Fields fields = route.fields;
      fields.emplace_back(b.field, b.value);
      auto r = std::string(route.method) == "GET" ? s.get(route.path, fields)
                                                  : s.post(route.path, fields);
      EXPECT_EQ(r.status, 400);
      const std::string& message = std::string(b.field) == "limit" ? limitMessage : offsetMessage;
      EXPECT_EQ(r.body, "<span class=\"has-text-danger\">" + message + "</span>");
    }
  }
  EXPECT_EQ(
      *scalar("SELECT (SELECT count(*) FROM pg.nums) || '/' || (SELECT count(*) FROM "
              "gridmeta.sheetcols) || '/' || (SELECT count(*) FROM gridmeta.sheetcells) || '/' "
              "|| (SELECT count(*) FROM gridmeta.column_prefs)"),
      before);
  // Empty fields are the defaults: the first page of 100 rows.
  auto r = s.get("/table", {{"limit", ""}, {"offset", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(firstCells(r.body), ids(1, 25));
  EXPECT_EQ(s.page(0, 10000).status, 200);
}

// The page size a browser keeps for a sheet (a cookie the page sets) is
// what its page's limit box starts with; a size the grid would refuse, or
// another sheet's, is not.
TEST(Pages, TheKeptPageSizeComesWithThePage) {
  auto s = newSheet("pg.nums");
  const std::string other = std::to_string(s.id + 1000);
  const std::regex box(R"re(<input name="limit"[^>]* value="(\d+)")re");
  struct Case {
    std::string cookie;
    const char* shown;
  };
  const Case cases[] = {
      {"", "100"},
      {"dbsheet_limit_" + s.sid() + "=7", "7"},
      {"a=1; dbsheet_limit_" + s.sid() + "=250 ; b=2", "250"},
      {"dbsheet_limit_" + s.sid() + "=10000", "10000"},
      {"dbsheet_limit_" + other + "=7", "100"},
      {"dbsheet_limit_" + s.sid() + "=0", "100"},
      {"dbsheet_limit_" + s.sid() + "=10001", "100"},
      {"dbsheet_limit_" + s.sid() + "=-5", "100"},
      {"dbsheet_limit_" + s.sid() + "=abc", "100"},
      {"dbsheet_limit_" + s.sid() + "=", "100"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    auto r = server().get("/", {{"sheet_id", s.sid()}}, headers);
    ASSERT_EQ(r.status, 200) << c.cookie;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, box)) << r.body;
    EXPECT_EQ(m[1].str(), c.shown) << c.cookie;
  }
}

// Extra cells belong to rows of the whole sheet: a formula set on page 3
// reads row 3 of the sheet, and shows the same value on any page and at
// any page size.
TEST(Pages, FormulasAndEditsOnALaterPage) {
  auto s = newSheet("pg.nums");
  const std::string col = s.addColumn();
  // Row 1 of the extra column, set from page 1.
  auto r = s.post(
      "/set-extra-cell",
      {{"col_id", col}, {"j", "0"}, {"formula", "=price1*2"}, {"limit", "5"}, {"offset", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Row 13, set from page 3 of five rows: price3 is row 3 of the sheet.
  r = s.post(
      "/set-extra-cell",
      {{"col_id", col}, {"j", "12"}, {"formula", "=price3+A1"}, {"limit", "5"}, {"offset", "10"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<span class=\"extra-cell-value\">50</span>"), std::string::npos) << r.body;
  // A row outside the page the request shows is refused.
  r = s.post("/set-extra-cell",
             {{"col_id", col}, {"j", "3"}, {"formula", "=1"}, {"limit", "5"}, {"offset", "10"}});
  EXPECT_EQ(r.status, 400);

  struct View {
    int64_t offset, limit;
  };
  for (View v : {View{10, 5}, View{0, 100}, View{12, 1}, View{9, 7}}) {
    SCOPED_TRACE(std::to_string(v.offset) + "+" + std::to_string(v.limit));
    auto page = s.page(v.offset, v.limit);
    EXPECT_EQ(extraValue(page.body, col, 12), "50");
  }
  EXPECT_EQ(extraValue(s.page(0, 5).body, col, 0), "20");
  EXPECT_EQ(extraValue(s.page(0, 5).body, col, 12), "<no cell>");

  // Fill-down from page 3 reaches the end of that page, each row its own.
  r = s.post(
      "/fill-column-down",
      {{"col_id", col}, {"j", "10"}, {"formula", "=price11"}, {"limit", "5"}, {"offset", "10"}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (int j = 10; j < 15; ++j) EXPECT_EQ(extraValue(r.body, col, j), std::to_string((j + 1) * 10));
  EXPECT_EQ(*scalar("SELECT count(*)::text FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols k "
                    "ON k.id = c.sheetcol_id WHERE k.sheet_id = $1",
                    {s.id}),
            "6");  // row 1 and rows 11 to 15
  // Regression: a fill-down from an empty cell wiped the cells below it.
  r = s.post("/fill-column-down",
             {{"col_id", col}, {"j", "10"}, {"formula", ""}, {"limit", "5"}, {"offset", "10"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "<span class=\"has-text-danger\">Nothing to fill down: the cell holds no "
            "formula.</span>");
  EXPECT_EQ(extraValue(s.page(10, 5).body, col, 14), "150");

  // Sorted the other way, row 11 of the sheet is id 15: references and
  // windows follow the grid's order.
  s.sort("pg.nums", "id", /*ascending=*/false);
  r = s.post("/set-extra-cell", {{"col_id", col},
                                 {"j", "11"},
                                 {"formula", "=SUM(price1:price3)"},
                                 {"limit", "5"},
                                 {"offset", "10"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto page = s.page(10, 5);
  EXPECT_EQ(firstCells(page.body), (std::vector<std::string>{"15", "14", "13", "12", "11"}));
  EXPECT_EQ(extraValue(page.body, col, 10), "150");
  EXPECT_EQ(extraValue(page.body, col, 11), std::to_string(250 + 240 + 230));
  EXPECT_EQ(extraValue(page.body, col, 12), "130");
  EXPECT_EQ(extraValue(s.page(0, 3).body, col, 0), "500");
  EXPECT_EQ(extraValue(s.page(11, 1).body, col, 11), "720");

  // A database cell edited on page 3 changes that row, by its key.
  r = s.post("/set-cell", {{"table_name", "pg.nums"},
                           {"col_name", "price"},
                           {"value", "7"},
                           {"row", "2"},
                           {"pk-pg.nums id", "13"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*scalar("SELECT price::text FROM pg.nums WHERE id = 13"), "7");
  column("UPDATE pg.nums SET price = 130 WHERE id = 13");
}

TEST(Pages, CountWithAndWithoutFilters) {
  auto s = newSheet("pg.nums");
  auto r = s.get("/count");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "25 rows");
  s.filter("pg.nums", "id", "> 20");
  EXPECT_EQ(s.get("/count").body, "5 rows");
  s.filter("pg.nums", "id", "= 7");
  EXPECT_EQ(s.get("/count").body, "1 row");
  // The filter applies to the pages too, and the last one knows the total.
  s.filter("pg.nums", "id", "> 20");
  EXPECT_EQ(rangeText(s.page(0, 10).body), "Rows 1–5 of 5");
  EXPECT_EQ(s.get("/count", {{"offset", "x"}}).status, 400);

  // A large sheet: estimated on every page, filtered or not, counted on request.
  auto big = newSheet("pg.big");
  EXPECT_EQ(big.get("/count").body, "20,000 rows");
  big.filter("pg.big", "id", "> 5000");
  auto page = big.page(0, 10);
  EXPECT_TRUE(std::regex_match(rangeText(page.body), std::regex("Rows 1–10 of about [0-9,]+")))
      << rangeText(page.body);
  EXPECT_EQ(big.get("/count").body, "15,000 rows");
  EXPECT_EQ(server().get("/count", {{"sheet_id", "987654"}}).status, 400);
}

// A count that runs past its time is stopped by the database and answered
// in words, leaving the connection usable. The statement stands in for a
// huge table.
TEST(Pages, ACountPastItsTimeIsStopped) {
  column("SELECT 1");  // the test database is open
  dbsheet::Sheet sheet;
  sheet.rowsStatement = "SELECT pg_sleep(2) LIMIT $1 OFFSET $2";
  auto started = std::chrono::steady_clock::now();
  auto n = dbsheet::countRows(sheet, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "Counting took longer than 200 milliseconds and was stopped.");
  sheet.rowsStatement = "SELECT generate_series(1, 3) LIMIT $1 OFFSET $2";
  EXPECT_EQ(dbsheet::countRows(sheet, 200), 3);
  // The timeout was the count's own: later statements run unbounded.
  EXPECT_EQ(*scalar("SELECT current_setting('statement_timeout')"), "0");
}

}  // namespace
