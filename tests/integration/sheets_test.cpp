// Saved sheets across a restart: the registry is rebuilt from
// gridmeta.sheets, joins and names included; rows saved with a NULL join
// list or on a table that has gone still load.
#include <gtest/gtest.h>

#include "support/harness.h"

using testing_support::column;
using testing_support::scalar;
using testing_support::Server;

namespace {

std::string oid(const std::string& constraint) {
  return *scalar("SELECT oid::text FROM pg_constraint WHERE conname = $1", {constraint});
}

TEST(Sheets, SurviveARestart) {
  int64_t joined, named, nullJoins, gone;
  {
    Server first;
    joined = first.createSheet("test.orders");
    first.post("/modal", {{"sheet_id", std::to_string(joined)},
                          {"fkey-0", oid("orders_customer_id_fkey")},
                          {"fkey-1", oid("order_products_order_id_fkey")}});
    named = first.createSheet("test.products");
    first.post("/set-name", {{"sheet_id", std::to_string(named)}, {"name", "Stock"}});
    column("CREATE SCHEMA IF NOT EXISTS tmp; CREATE TABLE tmp.later (id int PRIMARY KEY)");
  }
  // Rows written by hand: one with a NULL join list, one on a table that
  // will be dropped before the restart.
  nullJoins = std::stoll(
      *scalar("INSERT INTO gridmeta.sheets (name, schemaname, tablename, joinoids, tablenames) "
              "VALUES ('', 'test', 'customers', NULL, '{test.customers}') RETURNING id::text"));
  gone = std::stoll(
      *scalar("INSERT INTO gridmeta.sheets (name, schemaname, tablename, joinoids, tablenames) "
              "VALUES ('Gone', 'tmp', 'later', '{}', '{tmp.later}') RETURNING id::text"));
  column("DROP TABLE tmp.later");

  // Without the flag: the example sheets stay. At debug level, which logs
  // each sheet loaded.
  Server second(std::vector<std::string>{}, {{"DBSHEET_LOG_LEVEL", "debug"}});
  EXPECT_NE(second.log().find("Loaded 4 sheets"), std::string::npos) << second.log();
  // Each sheet is logged with every field of its record by name.
  EXPECT_NE(second.log().find("Loaded sheet: {Name:Stock Id:" + std::to_string(named) +
                              " Table:test.products JoinOids:[] TableNames:[test.products] "
                              "PrefsMap:map[] ExtraCols:[] RowCount:0 Cells:[]}"),
            std::string::npos)
      << second.log();
  EXPECT_NE(
      second.log().find("Loaded sheet: {Name:Gone Id:" + std::to_string(gone) + " Table:<nil> "),
      std::string::npos)
      << second.log();

  auto page = second.get("/").body;
  for (auto [id, name] : std::vector<std::pair<int64_t, std::string>>{
           {joined, "Untitled Sheet &mdash; test.orders"},
           {named, "Stock &mdash; test.products"},
           {nullJoins, "Untitled Sheet &mdash; test.customers"},
           {gone, "Gone &mdash; tmp.later"}}) {
    EXPECT_NE(page.find("<a href=\"/?sheet_id=" + std::to_string(id) +
                        "\" class=\"dropdown-item\">" + name + " - " + std::to_string(id) + "</a>"),
              std::string::npos)
        << id;
  }

  auto grid = second.get("/table", {{"sheet_id", std::to_string(joined)}});
  EXPECT_EQ(grid.status, 200);
  EXPECT_NE(grid.body.find("<th colspan=\"4\">test.orders</th><th colspan=\"2\">test.customers</th>"
                           "<th colspan=\"2\">test.order_products <span class=\"tag "
                           "read-only-marker\">no primary key: read-only</span></th></tr>"),
            std::string::npos);

  auto page2 = second.get("/", {{"sheet_id", std::to_string(named)}}).body;
  EXPECT_NE(page2.find("name=\"name\" value=\"Stock\""), std::string::npos);

  grid = second.get("/table", {{"sheet_id", std::to_string(nullJoins)}});
  EXPECT_EQ(grid.status, 200);
  EXPECT_NE(grid.body.find(
                "<thead data-sheet-version=\"0\"><tr><th colspan=\"2\">test.customers</th></tr>"),
            std::string::npos);
  // A join can be added to it as to any sheet.
  auto r = second.post("/modal", {{"sheet_id", std::to_string(nullJoins)},
                                  {"fkey-0", oid("orders_customer_id_fkey")}});
  EXPECT_EQ(r.status, 200) << r.body;

  // The sheet whose table is gone says so, naming it, where its grid would be.
  grid = second.get("/table", {{"sheet_id", std::to_string(gone)}});
  EXPECT_EQ(grid.status, 200);
  EXPECT_NE(grid.body.find("This sheet shows <code>tmp.later</code>, which is no longer in the "
                           "database"),
            std::string::npos)
      << grid.body;
}

}  // namespace
