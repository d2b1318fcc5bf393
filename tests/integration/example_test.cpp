// The example schema: its rows, rebuilding it with the flag (same ids, the
// sheets built on it gone, other sheets kept) and leaving it alone without.
#include <gtest/gtest.h>

#include "support/harness.h"

using testing_support::column;
using testing_support::scalar;
using testing_support::Server;

namespace {

using Lines = std::vector<std::optional<std::string>>;

// Every example table as text, one line per row in key order.
std::map<std::string, Lines> dump() {
  // Each query sorts by its key so that two dumps can be compared line by line. A NULL in any
  // joined column makes the whole line NULL, since || passes it on, and the entry is then an empty
  // optional.
  return {
      {"customers", column("SELECT id || ' ' || name FROM test.customers ORDER BY id")},
      {"orders", column("SELECT id || ' ' || customer_id || ' ' || total || ' ' || status "
                        "FROM test.orders ORDER BY id")},
      {"products",
       column("SELECT id || ' ' || name || ' ' || price FROM test.products ORDER BY id")},
      {"order_products", column("SELECT order_id || ' ' || product_id FROM test.order_products "
                                "ORDER BY order_id, product_id")},
  };
}

TEST(Example, RowsAsListed) {
  std::string log;
  // The port is deliberately no number: the run must still build the tables and exit with 0.
  ASSERT_EQ(testing_support::runToExit({"--create-example-tables"}, {{"GM_PORT", "x"}}, &log), 0)
      << log;
  auto d = dump();
  // The totals pin the scale as well as the value: 345.20 keeps its zero and 15 gains none, so a
  // numeric column with a fixed scale would fail here.
  EXPECT_EQ(d["orders"],
            (Lines{"1 1 123.45 unfilled", "2 2 2010.99 shipped", "3 2 15 delivered",
                   "4 3 2000 unfilled", "5 4 349.21 shipped", "6 4 41.55 shipped",
                   "7 6 0.99 delivered", "8 6 36.55 unfilled", "9 7 345.20 unfilled",
                   "10 7 2225.76 shipped", "11 8 169.01 unfilled", "12 9 41.55 unfilled"}));
  EXPECT_EQ(
      d["products"],
      (Lines{"1 ACME Widget 123.45", "2 Steel Bolt 10", "3 Chinese Five Spice 5", "4 Candles 2000",
             "5 U-Turn Sign 180.20", "6 Pillow 30.56", "7 Digital Download 0.99"}));
  EXPECT_EQ(d["customers"].size(), 9u);
  // Nine distinct names over the nine rows counted above means that no name repeats; the <> test
  // leaves out NULL as well as empty names.
  EXPECT_EQ(scalar("SELECT count(DISTINCT name) FROM test.customers WHERE name <> ''"), "9");
  EXPECT_EQ(scalar("SELECT count(*) FROM test.orders WHERE customer_id = 5"), "0");
  EXPECT_EQ(d["order_products"].size(), 36u);
  EXPECT_EQ(scalar("SELECT string_agg(product_id::text, ',' ORDER BY product_id) "
                   "FROM test.order_products WHERE order_id = 5"),
            "1,2,3,5,6");
  // contype 'p' is a primary key: this table must have none.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_constraint "
                   "WHERE conrelid = 'test.order_products'::regclass AND contype = 'p'"),
            "0");
  EXPECT_EQ(
      scalar(
          "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
          "FROM information_schema.columns WHERE table_schema = 'test' AND table_name = 'orders'"),
      "id integer, total numeric, status character varying, customer_id integer");
}

TEST(Example, RebuildingKeepsIdsAndDropsOnlyItsOwnSheets) {
  column("CREATE SCHEMA IF NOT EXISTS other; CREATE TABLE IF NOT EXISTS other.things (id int)");
  int64_t onTest, onOther;
  std::map<std::string, Lines> first;
  {
    // The block ends this server before the next one starts; the ids and the first dump are
    // declared outside because they are compared after the restart.
    Server server;
    first = dump();
    onTest = server.createSheet("test.orders");
    onOther = server.createSheet("other.things");
    // A preference row gives the sheet something that depends on it, so the check below can tell
    // whether that goes with the sheet.
    column(
        "INSERT INTO gridmeta.column_prefs (sheet_id, tablename, columnname, hide, editable, index,"
        " sorton, ascending, filter) VALUES ($1, 'test.orders', 'total', true, false, 0, false, "
        "false, '')",
        {onTest});
  }
  // Rows changed in between are put back.
  column(
      "DELETE FROM test.order_products WHERE order_id = 1; UPDATE test.customers SET name = 'X'");
  {
    Server server;
    // The map comparison covers all four tables, so the deleted links of order 1 and the
    // overwritten customer names must both be back under their old ids.
    EXPECT_EQ(dump(), first);
    EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.sheets WHERE id = $1", {onTest}), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.column_prefs WHERE sheet_id = $1", {onTest}),
              "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.sheets WHERE id = $1", {onOther}), "1");
    auto page = server.get("/").body;
    // The closing quote ends the number: without it, a search for sheet 1 would also match sheet
    // 12.
    EXPECT_EQ(page.find("sheet_id=" + std::to_string(onTest) + "\""), std::string::npos);
    EXPECT_NE(page.find("sheet_id=" + std::to_string(onOther) + "\""), std::string::npos);
  }
}

TEST(Example, WithoutTheFlagExistingTablesStay) {
  { Server server; }
  column("INSERT INTO test.customers (name) VALUES ('Extra')");
  int64_t id;
  {
    Server server;
    id = server.createSheet("test.customers");
  }
  column("INSERT INTO test.customers (name) VALUES ('Extra')");
  // The explicit empty list starts the server without the flag, which the default constructor
  // passes.
  Server server(std::vector<std::string>{});
  // Nine listed customers plus the second Extra make 10. A rebuild here would give 9, and 11 would
  // mean that the flagged start before it had kept the first Extra.
  EXPECT_EQ(scalar("SELECT count(*) FROM test.customers"), "10");
  EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.sheets WHERE id = $1", {id}), "1");
  auto grid = server.get("/table", {{"sheet_id", std::to_string(id)}});
  EXPECT_NE(grid.body.find(">Extra</span>"), std::string::npos);
}

}  // namespace
