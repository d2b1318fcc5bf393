// Every kind of relation a real database holds, through the real server: a
// view and a materialized view (listed as such, read-only), a table without
// a primary key (read-only), a partitioned table with two partitions
// (listed once, joined through the parent's keys in both directions).
#include <gtest/gtest.h>

#include <regex>

#include "support/grid.h"
#include "support/harness.h"

using testing_support::column;
using testing_support::gridRows;
using testing_support::scalar;
using testing_support::Server;

namespace {

// The shapes of pagila and chinook in a few rows: sales is partitioned by
// date, regions is referenced by it, refunds references it.
void createFixtures() {
  // The order matters: a foreign key needs its target table first, and a partition needs its
  // parent. PostgreSQL wants the partition column in the primary key, hence (id, at) and the
  // two-column key of refunds. Sale 1 lands in sales_2023, sales 2 and 3 in sales_2024. The
  // materialized view is filled when it is created, so it must follow the inserts: it holds 35 for
  // region 1 and 20 for region 2, and later edits of sales do not reach it.
  column(
      "CREATE SCHEMA rel;"
      "CREATE TABLE rel.regions (id int PRIMARY KEY, name text);"
      "CREATE TABLE rel.sales (id int, at date, region_id int REFERENCES rel.regions (id),"
      "  amount numeric, PRIMARY KEY (id, at)) PARTITION BY RANGE (at);"
      "CREATE TABLE rel.sales_2023 PARTITION OF rel.sales"
      "  FOR VALUES FROM ('2023-01-01') TO ('2024-01-01');"
      "CREATE TABLE rel.sales_2024 PARTITION OF rel.sales"
      "  FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');"
      "CREATE TABLE rel.refunds (id int PRIMARY KEY, sale_id int, sale_at date,"
      "  FOREIGN KEY (sale_id, sale_at) REFERENCES rel.sales (id, at));"
      "CREATE TABLE rel.log (at date, line text);"
      "INSERT INTO rel.regions VALUES (1, 'north'), (2, 'south');"
      "INSERT INTO rel.sales VALUES (1, '2023-05-01', 1, 5), (2, '2024-02-01', 2, 20),"
      "  (3, '2024-03-01', 1, 30);"
      "INSERT INTO rel.refunds VALUES (7, 2, '2024-02-01');"
      "INSERT INTO rel.log VALUES ('2024-01-01', 'started');"
      "CREATE VIEW rel.big_sales AS SELECT id, at, amount FROM rel.sales WHERE amount > 10;"
      "CREATE MATERIALIZED VIEW rel.totals AS"
      "  SELECT region_id, sum(amount) AS total FROM rel.sales GROUP BY region_id;");
}

// Statics in a function are initialized in order on the first call, so the relations exist before
// the server starts. The tests of this process share one server and one set of rows, and the rows
// are not reset between tests.
Server& server() {
  static bool created = (createFixtures(), true);
  static Server s;
  (void)created;
  return s;
}

std::string grid(int64_t sheet) {
  return server().get("/table", {{"sheet_id", std::to_string(sheet)}}).body;
}

// value -> label of the options of the dialog's select `name`.
std::map<std::string, std::string> options(const std::string& dialog, const std::string& name) {
  std::map<std::string, std::string> out;
  // A dialog without this select gives an empty map, which the comparisons in the callers then
  // report as missing entries.
  auto start = dialog.find("<select name=\"" + name + "\"");
  if (start == std::string::npos) return out;
  // Cutting at the closing tag keeps the options of later selects in the dialog out of the result.
  std::string select = dialog.substr(start, dialog.find("</select>", start) - start);
  // The value must be non-empty, so an option with an empty value is skipped. Labels are kept as
  // escaped in the page, which is why the expected ones spell the arrow as -&gt;.
  std::regex option(R"re(<option value="([^"]+)"(?: selected)?>([^<]*)</option>)re");
  // The iterator refers to the string and the regex rather than copying them, so both are named
  // locals that outlive the loop.
  for (std::sregex_iterator it(select.begin(), select.end(), option), last; it != last; ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// The keys of the result are what a caller posts back as fkey-0 to make the join; the labels name
// the columns on both sides.
std::map<std::string, std::string> joinOptions(int64_t sheet) {
  auto dialog =
      server().post("/modal", {{"sheet_id", std::to_string(sheet)}, {"add_join", ""}}).body;
  return options(dialog, "fkey-0");
}

TEST(Relations, ListedOnceEachWithTheirKind) {
  std::map<std::string, std::string> listed;
  for (auto& [value, label] : options(server().get("/modal").body, "table_name")) {
    // The dialog may list relations of other schemas too, so the comparison is limited to the
    // fixture's own.
    if (value.starts_with("rel.")) listed[value] = label;
  }
  // The partitions are reached through rel.sales only.
  const std::map<std::string, std::string> expected = {
      {"rel.big_sales", "rel.big_sales (view)"},
      {"rel.log", "rel.log"},
      {"rel.refunds", "rel.refunds"},
      {"rel.regions", "rel.regions"},
      {"rel.sales", "rel.sales"},
      {"rel.totals", "rel.totals (materialized view)"},
  };
  EXPECT_EQ(listed, expected);
}

// Each listed relation opens, each key it offers joins, and a key on or to
// the partitioned table is offered once, not once more per partition.
TEST(Relations, EveryRelationOpensAndEveryKeyJoins) {
  struct Case {
    std::string table;
    size_t rows;
    std::map<std::string, size_t> joins;  // option label -> rows of the joined grid
  };
  // Row counts follow from the fixture. Regions joined to sales gives 3: two sales for north, one
  // for south. Sales joined to refunds stays at 3 although only sale 2 has a refund, so rows
  // without a match must be kept. The view has 2 rows because the amount 5 is not above 10.
  const std::vector<Case> cases = {
      {"rel.regions", 2, {{"rel.sales.region_id-&gt;rel.regions.id", 3}}},
      {"rel.sales",
       3,
       {{"rel.refunds.sale_id,sale_at-&gt;rel.sales.id,at", 3},
        {"rel.sales.region_id-&gt;rel.regions.id", 3}}},
      {"rel.refunds", 1, {{"rel.refunds.sale_id,sale_at-&gt;rel.sales.id,at", 1}}},
      {"rel.log", 1, {}},
      {"rel.big_sales", 2, {}},
      {"rel.totals", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto id = server().createSheet(c.table);
    auto g = grid(id);
    EXPECT_EQ(g.find("has-text-danger\">"), std::string::npos) << g;
    EXPECT_EQ(gridRows(g).size(), c.rows);
    auto offered = joinOptions(id);
    // Both maps get 0 for each label, so this compares the labels alone; the row counts are
    // checked after each join below.
    std::map<std::string, size_t> labels;
    for (auto& [_, label] : offered) labels[label] = 0;
    std::map<std::string, size_t> want;
    for (auto& [label, _] : c.joins) want[label] = 0;
    EXPECT_EQ(labels, want);
    for (auto& [oid, label] : offered) {
      SCOPED_TRACE(label);
      // Each key is tried on a new sheet, so a join made in an earlier round cannot change the row
      // count.
      auto joined = server().createSheet(c.table);
      auto r = server().post("/modal", {{"sheet_id", std::to_string(joined)}, {"fkey-0", oid}});
      ASSERT_EQ(r.status, 200) << r.body;
      auto jg = grid(joined);
      EXPECT_EQ(jg.find("has-text-danger\">"), std::string::npos) << jg;
      // An unexpected label has already failed the comparison above; the guard keeps at() from
      // throwing on it.
      if (c.joins.contains(label)) {
        EXPECT_EQ(gridRows(jg).size(), c.joins.at(label));
      }
    }
  }
}

// A partition is written through its parent: the key of a row of the
// partitioned table reaches the partition that holds it.
TEST(Relations, PartitionedTableIsEditable) {
  auto id = std::to_string(server().createSheet("rel.sales"));
  auto g = grid(std::stoll(id));
  EXPECT_EQ(g.find("read-only"), std::string::npos);
  // The row is identified by its full key, one pk field for each key column, since the primary key
  // is (id, at).
  auto r = server().post("/set-cell", {{"sheet_id", id},
                                       {"table_name", "rel.sales"},
                                       {"col_name", "amount"},
                                       {"value", "6"},
                                       {"row", "0"},
                                       {"pk-rel.sales id", "1"},
                                       {"pk-rel.sales at", "2023-05-01"}});
  EXPECT_EQ(r.status, 200);
  // A refused edit can also answer 200, as the read-only cases below show, so the body has to be
  // checked as well as the status.
  EXPECT_EQ(r.body.find("is-danger"), std::string::npos) << r.body;
  // Reading the partition itself shows where the write went. The amount stays 6 from here on,
  // which is still below the limit of rel.big_sales, so that view keeps its two rows.
  EXPECT_EQ(scalar("SELECT amount::text FROM rel.sales_2023 WHERE id = 1"), "6");
}

TEST(Relations, ViewsAndKeylessTablesAreReadOnly) {
  // An empty insertRefusal means that new rows are accepted. The check query folds the column into
  // one string, so that a single comparison before and after a post shows whether anything
  // changed.
  struct Case {
    std::string table, column, marker, editRefusal, insertRefusal, check;
  };
  const std::vector<Case> cases = {
      {"rel.big_sales", "amount", "view: read-only",
       "rel.big_sales is a view, so its rows cannot be edited here",
       "rel.big_sales is a view, so its rows cannot be added here",
       "SELECT string_agg(amount::text, ',' ORDER BY id) FROM rel.sales"},
      {"rel.totals", "total", "materialized view: read-only",
       "rel.totals is a materialized view, so its rows cannot be edited here",
       "rel.totals is a materialized view, so its rows cannot be added here",
       "SELECT string_agg(total::text, ',' ORDER BY region_id) FROM rel.totals"},
      // A table without a key still takes new rows: an INSERT needs none.
      {"rel.log", "line", "no primary key: read-only",
       "Cannot update table without primary key: rel.log", "",
       "SELECT string_agg(line, ',') FROM rel.log"},
      // The example's link table.
      {"test.order_products", "product_id", "no primary key: read-only",
       "Cannot update table without primary key: test.order_products", "",
       "SELECT string_agg(order_id || ' ' || product_id, ',' ORDER BY order_id, product_id) "
       "FROM test.order_products"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto sheet = server().createSheet(c.table);
    auto id = std::to_string(sheet);
    auto g = grid(sheet);
    EXPECT_NE(g.find("<span class=\"tag read-only-marker\">" + c.marker + "</span></th>"),
              std::string::npos)
        << g;
    // Every header says its column is read-only: the page makes no field under it.
    EXPECT_NE(g.find("data-col=\"" + c.column + "\" data-read-only"), std::string::npos) << g;
    // Counts occurrences, resuming one character after each hit.
    auto times = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = g.find(what); at != std::string::npos; at = g.find(what, at + 1)) ++n;
      return n;
    };
    // Equal counts mean that no header carries a column name without the read-only mark.
    EXPECT_EQ(times(" data-col="), times(" data-read-only")) << g;

    auto r = server().get("/new-row", {{"sheet_id", id}});
    if (c.insertRefusal.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("name=\"column-" + c.table + " " + c.column + "\""), std::string::npos)
          << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find("Rows cannot be added here: this sheet is read-only"),
                std::string::npos);
    }

    // Posted anyway, by hand: refused in words, nothing changed.
    const auto before = scalar(c.check);
    r = server().post("/set-cell", {{"sheet_id", id},
                                    {"table_name", c.table},
                                    {"col_name", c.column},
                                    {"value", "1"},
                                    {"row", "0"}});
    EXPECT_EQ(r.status, 200);
    // The enclosing > and </span> require the refusal to be the whole text of its element.
    EXPECT_NE(r.body.find(">" + c.editRefusal + "</span>"), std::string::npos) << r.body;
    EXPECT_EQ(scalar(c.check), before);
    // A keyless table would accept the row, so posting one here would change the data.
    if (c.insertRefusal.empty()) continue;
    r = server().post("/add-row", {{"sheet_id", id}, {"column-" + c.table + " " + c.column, "1"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "<span class=\"has-text-danger\">" + c.insertRefusal + "</span>");
    EXPECT_EQ(scalar(c.check), before);
  }
}

TEST(Relations, ViewsFilterSortAndComputeAsTablesDo) {
  auto sheet = server().createSheet("rel.big_sales");
  auto id = std::to_string(sheet);
  auto r = server().post("/set-column-prefs", {{"sheet_id", id},
                                               {"table_name", "rel.big_sales"},
                                               {"col_name", "amount"},
                                               {"filter", "> 25"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer to a preference change is the grid itself. Of the amounts 20 and 30, only 30 passes
  // the filter.
  EXPECT_EQ(gridRows(r.body).size(), 1u);
  // The filter has to be cleared first: left in place, it would leave one row to sort and make the
  // sum below 30 instead of 50.
  server().post(
      "/set-column-prefs",
      {{"sheet_id", id}, {"table_name", "rel.big_sales"}, {"col_name", "amount"}, {"filter", ""}});
  r = server().post("/set-column-prefs", {{"sheet_id", id},
                                          {"table_name", "rel.big_sales"},
                                          {"col_name", "id"},
                                          {"sorton", "true"},
                                          {"ascending", "false"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Descending by id puts sale 3 ahead of sale 2, so its cell must come earlier in the page.
  EXPECT_LT(r.body.find(">3</span>"), r.body.find(">2</span>"));

  ASSERT_EQ(server().post("/add-column", {{"sheet_id", id}}).status, 200);
  // The sheet is new and has had one column added, so the query finds exactly one id.
  auto col = *scalar("SELECT id::text FROM gridmeta.sheetcols WHERE sheet_id = " + id);
  // The formula sits in row 0 but sums the amount column over both rows of the view: 20 + 30 = 50.
  r = server().post(
      "/set-extra-cell",
      {{"sheet_id", id}, {"col_id", col}, {"j", "0"}, {"formula", "=SUM(amount:amount)"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<span class=\"extra-cell-value\">50</span>"), std::string::npos) << r.body;
}

}  // namespace
