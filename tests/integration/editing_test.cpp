// Editing through real HTTP against the example schema: cell edits, the
// new-row form, new rows across joined tables, extra columns and column
// preferences.
// Every test works on its own sheet and on rows no other test touches.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>

#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::scalar;
using testing_support::Server;

namespace {

// Two tables referencing each other, to be joined both ways.
void createCycleTables() {
  column("DROP SCHEMA IF EXISTS cyc CASCADE");
  column("CREATE SCHEMA cyc");
  column("CREATE TABLE cyc.a (id SERIAL PRIMARY KEY, note TEXT, b_id INT)");
  column("CREATE TABLE cyc.b (id SERIAL PRIMARY KEY, note TEXT, a_id INT REFERENCES cyc.a(id))");
  column("ALTER TABLE cyc.a ADD CONSTRAINT a_b FOREIGN KEY (b_id) REFERENCES cyc.b(id)");
}

// A child whose code is unique only at COMMIT: a new row repeating code 1
// gets through its INSERT and is refused when the transaction commits.
void createDeferredTables() {
  column("DROP SCHEMA IF EXISTS dfr CASCADE");
  column("CREATE SCHEMA dfr");
  column("CREATE TABLE dfr.parent (id SERIAL PRIMARY KEY, note TEXT)");
  column(
      "CREATE TABLE dfr.child (id SERIAL PRIMARY KEY, parent_id INT NOT NULL REFERENCES "
      "dfr.parent(id), code INT UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  column("INSERT INTO dfr.parent (note) VALUES ('kept')");
  column("INSERT INTO dfr.child (parent_id, code) VALUES (1, 1)");
}

// Values the database computes: an identity key GENERATED ALWAYS and a
// stored generated column beside one the user writes.
void createGeneratedTable() {
  column("DROP SCHEMA IF EXISTS gen CASCADE");
  column("CREATE SCHEMA gen");
  column(
      "CREATE TABLE gen.t (id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, qty INT,"
      " twice INT GENERATED ALWAYS AS (qty * 2) STORED)");
  column("INSERT INTO gen.t (qty) VALUES (1)");
}

// A table with a rule for most kinds of value a new row can break.
void createRefusingTable() {
  column("DROP SCHEMA IF EXISTS nrw CASCADE");
  column("CREATE SCHEMA nrw");
  column("CREATE TYPE nrw.mood AS ENUM ('glum', 'fine')");
  column("CREATE TABLE nrw.parent (id INT PRIMARY KEY)");
  column("INSERT INTO nrw.parent VALUES (1)");
  column(
      "CREATE TABLE nrw.p (id SERIAL PRIMARY KEY, name TEXT NOT NULL, qty INT, code VARCHAR(3),"
      " mood nrw.mood, price NUMERIC(4,1) CONSTRAINT positive CHECK (price > 0),"
      " ref INT REFERENCES nrw.parent, email TEXT UNIQUE)");
  column("INSERT INTO nrw.p (name, email) VALUES ('first', 'a@b')");
}

Server& server() {
  // The server reads the catalog at start-up, so the fixture comes first.
  static bool fixture = (createCycleTables(), createDeferredTables(), createGeneratedTable(),
                         createRefusingTable(), true);
  (void)fixture;
  // The test reads the statement-by-statement lines.
  static Server s({"--create-example-tables"}, {{"DBSHEET_LOG_LEVEL", "debug"}});
  return s;
}

bool contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// The oid of the foreign key from `source` to `target`.
std::string fkeyOid(const std::string& source, const std::string& target) {
  server();  // the tables exist once it has started; this may be a test's first call
  return *scalar(
      "SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND conrelid = $1::regclass AND "
      "confrelid = $2::regclass",
      {source, target});
}

// Orders joined to their customers, the sheet of most tests here.
std::string ordersWithCustomers() {
  return server().sheetWithJoins("test.orders", {fkeyOid("test.orders", "test.customers")});
}

std::string count(const std::string& sql) { return *scalar("SELECT count(*)::text FROM " + sql); }

// ---------------------------------------------------------------- /set-cell

TEST(SetCell, WritesTheValueOrAnswersAFailedCell) {
  std::string sheet = std::to_string(server().createSheet("test.orders"));
  struct Case {
    const char* name;
    Fields fields;                    // besides sheet_id and row
    const char* check;                // SQL reading the cell back
    std::optional<std::string> want;  // what it reads afterwards
    const char* error;                // fragment of the refusal beside the cell; null: success
  };
  const std::array cases = {
      Case{"a value is written",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", "packed"},
            {"pk-test.orders id", "3"}},
           "SELECT status FROM test.orders WHERE id = 3",
           "packed",
           nullptr},
      // Regression: an emptied cell used to be skipped, showing success
      // while the database kept the old value.
      Case{"an emptied nullable cell becomes NULL",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", ""},
            {"pk-test.orders id", "4"}},
           "SELECT status FROM test.orders WHERE id = 4",
           std::nullopt,
           nullptr},
      Case{"an emptied NOT NULL cell fails with the database's message",
           {{"table_name", "test.orders"},
            {"col_name", "customer_id"},
            {"value", ""},
            {"pk-test.orders id", "5"}},
           "SELECT customer_id::text FROM test.orders WHERE id = 5",
           "4",
           "null value in column &#34;customer_id&#34;"},
      Case{"no key fields",
           {{"table_name", "test.orders"}, {"col_name", "status"}, {"value", "lost"}},
           "SELECT count(*)::text FROM test.orders WHERE status = 'lost'",
           "0",
           "Cannot update table without primary key: test.orders"},
      // A table without a primary key shows as text and refuses an edit
      // posted anyway: relations_test.cpp.
      Case{"a key field that is not the primary key",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", "mass"},
            {"pk-test.orders status", "shipped"}},
           "SELECT count(*)::text FROM test.orders WHERE status = 'mass'",
           "0",
           "Not a primary key column of test.orders: status"},
      Case{"a column name that is no bare name",
           {{"table_name", "test.orders"},
            {"col_name", "status = 'x', total"},
            {"value", "1"},
            {"pk-test.orders id", "6"}},
           "SELECT status FROM test.orders WHERE id = 6",
           "shipped",
           "column &#34;status = &#39;x&#39;, total&#34; of relation &#34;orders&#34; does not "
           "exist"},
      // Regression: a form body over 8 KB was refused (413) before any
      // handler saw it.
      Case{"a value of more than 8 KB",
           {{"table_name", "test.orders"},
            {"col_name", "total"},
            {"value", std::string(9000, '7')},
            {"pk-test.orders id", "7"}},
           "SELECT total::text FROM test.orders WHERE id = 7",
           std::string(9000, '7'),
           nullptr},
      Case{"two double quotes store the empty text",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", "\"\""},
            {"pk-test.orders id", "8"}},
           "SELECT status FROM test.orders WHERE id = 8",
           "",
           nullptr},
      Case{"a value the column's type refuses",
           {{"table_name", "test.orders"},
            {"col_name", "total"},
            {"value", "lots"},
            {"pk-test.orders id", "6"}},
           "SELECT total::text FROM test.orders WHERE id = 6",
           "41.55",
           "invalid input syntax for type numeric"},
      // A cell the page saw change while it was typed into is saved over
      // only while it still holds what the page was shown.
      Case{"a value saved over the one the page was shown",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", "mine"},
            {"expected", "unfilled"},
            {"pk-test.orders id", "11"}},
           "SELECT status FROM test.orders WHERE id = 11",
           "mine",
           nullptr},
      Case{"a value changed again since the page was shown",
           {{"table_name", "test.orders"},
            {"col_name", "status"},
            {"value", "mine"},
            {"expected", "theirs"},
            {"pk-test.orders id", "12"}},
           "SELECT status FROM test.orders WHERE id = 12",
           "unfilled",
           "status was changed by someone else since"},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}, {"row", "2"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    auto r = server().post("/set-cell", fields);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.rfind("<input ", 0), 0u) << c.name << ": " << r.body;
    EXPECT_EQ(scalar(c.check), c.want) << c.name;
    // A value past the grid's preview length comes back as its preview,
    // which posts nothing (large_values_test.cpp).
    if (c.want && c.want->size() > 256) {
      EXPECT_TRUE(contains(r.body, "class=\"cell-preview\"")) << c.name << ": " << r.body;
      continue;
    }
    EXPECT_TRUE(contains(r.body, "&#34;row&#34;:2}")) << c.name << ": " << r.body;
    if (c.error) {
      // The cell shows what is stored, the reason in a span after it.
      EXPECT_TRUE(contains(r.body, "size=\"1\" class=\"\"><span class=\"cell-refusal"))
          << c.name << ": " << r.body;
      EXPECT_TRUE(contains(r.body, c.error)) << c.name << ": " << r.body;
    } else {
      EXPECT_TRUE(contains(r.body, "size=\"1\" class=\"\">")) << c.name << ": " << r.body;
      EXPECT_FALSE(contains(r.body, "title=")) << c.name << ": " << r.body;
    }
  }
}

// Regression: a refused value stayed in the cell, hiding the stored one
// until a reload, with only the database's text as a tooltip.
TEST(SetCell, ARefusedValueShowsTheStoredOneAndThePlainReason) {
  std::string sheet = std::to_string(server().createSheet("test.orders"));
  std::string stored = *scalar("SELECT total::text FROM test.orders WHERE id = 10");
  auto r = server().post("/set-cell", {{"sheet_id", sheet},
                                       {"row", "1"},
                                       {"table_name", "test.orders"},
                                       {"col_name", "total"},
                                       {"value", "lots"},
                                       {"pk-test.orders id", "10"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "value=\"" + stored + "\" size=\"1\" class=\"\">")) << r.body;
  EXPECT_TRUE(contains(r.body, "title=\"ERROR: invalid input syntax for type numeric")) << r.body;
  EXPECT_TRUE(contains(r.body, ">total must be a number</span>")) << r.body;
}

// A key column is not edited in place; a hand-made request that tries it
// still gets a well-formed cell carrying the reason.
TEST(SetCell, AFailedKeyCellStaysWellFormed) {
  std::string sheet = std::to_string(server().createSheet("test.orders"));
  auto r = server().post("/set-cell", {{"sheet_id", sheet},
                                       {"row", "0"},
                                       {"table_name", "test.orders"},
                                       {"col_name", "id"},
                                       {"value", "5"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("<div hx-get=\"/new-row\" ", 0), 0u) << r.body;
  EXPECT_TRUE(
      contains(r.body,
               "hx-swap=\"afterend\">5</div><span class=\"cell-refusal has-text-danger\" "
               "role=\"alert\">Cannot update table without primary key: test.orders</span>"))
      << r.body;
  EXPECT_FALSE(contains(r.body, "</div title")) << r.body;
}

TEST(SetCell, TheCellShowsTheTypedValue) {
  std::string sheet = std::to_string(server().createSheet("test.customers"));
  auto r = server().post("/set-cell", {{"sheet_id", sheet},
                                       {"table_name", "test.customers"},
                                       {"col_name", "name"},
                                       {"value", "Iv<an>"},
                                       {"row", "8"},
                                       {"pk-test.customers id", "9"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<input name=\"value\" hx-post=\"/set-cell\" hx-target=\"this\" "
            "hx-swap=\"outerHTML\" hx-vals=\"{&#34;table_name&#34;:&#34;test.customers&#34;,"
            "&#34;col_name&#34;:&#34;name&#34;,&#34;row&#34;:8}\" "
            "hx-include=\"[name=sheet_id],tr[data-row=&#34;8&#34;] "
            "[data-table=&#34;test.customers&#34;][name^=pk-]\" value=\"Iv&lt;an&gt;\" "
            "size=\"1\" class=\"\">");
  EXPECT_EQ(scalar("SELECT name FROM test.customers WHERE id = 9"), "Iv<an>");
}

// Requests the page never sends are refused in words (400), not failed.
TEST(SetCell, MalformedRequestsAreRefused) {
  std::string sheet = std::to_string(server().createSheet("test.orders"));
  const std::array<Fields, 3> cases = {
      Fields{{"table_name", "test.nothing"}, {"col_name", "x"}, {"row", "0"}},
      Fields{{"table_name", "test.orders"}, {"col_name", "status"}, {"row", "first"}},
      Fields{{"table_name", "test.orders"},
             {"col_name", "status"},
             {"row", "0"},
             {"pk-test.orders", "3"}},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}, {"value", "x"}};
    fields.insert(fields.end(), c.begin(), c.end());
    EXPECT_EQ(server().post("/set-cell", fields).status, 400) << c[0].second << " " << c[1].second;
  }
  EXPECT_TRUE(server().running());
}

// Regression: in the hour a clock goes back, a time typed into a
// timestamptz's picker was read as the later of its two instants, whatever
// offset the picker showed.
TEST(SetCell, ATimestamptzKeepsTheOffsetShownWhereItIsStillRight) {
  column("DROP SCHEMA IF EXISTS dst CASCADE");
  column("CREATE SCHEMA dst");
  column("CREATE TABLE dst.t (id INT PRIMARY KEY, at TIMESTAMPTZ)");
  column("INSERT INTO dst.t VALUES (1, '2024-10-27 00:30:00+00')");
  // Berlin's clocks went back from 03:00 CEST (+02) to 02:00 CET (+01).
  Server berlin({}, {{"PGTZ", "Europe/Berlin"}});
  std::string sheet = std::to_string(berlin.createSheet("dst.t"));
  struct Case {
    const char* name;
    const char* typed;
    const char* offset;  // null: none sent
    const char* wantUTC;
  };
  const std::array cases = {
      Case{"the earlier of the hour's two instants", "2024-10-27 02:45:00", "+02",
           "2024-10-27 00:45:00"},
      Case{"the later one", "2024-10-27 02:45:00", "+01", "2024-10-27 01:45:00"},
      Case{"no offset: the database's choice, the later one", "2024-10-27 02:45:00", nullptr,
           "2024-10-27 01:45:00"},
      Case{"an offset no longer the zone's for the new day", "2024-10-28 10:00:00", "+02",
           "2024-10-28 09:00:00"},
      Case{"an offset that is no offset", "2024-10-27 02:15:00", "+02'--", "2024-10-27 01:15:00"},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}, {"row", "0"},       {"table_name", "dst.t"},
                     {"col_name", "at"},  {"value", c.typed}, {"pk-dst.t id", "1"}};
    if (c.offset) fields.emplace_back("offset", c.offset);
    auto r = berlin.post("/set-cell", fields);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_FALSE(contains(r.body, "cell-refusal")) << c.name << ": " << r.body;
    EXPECT_EQ(scalar("SELECT (at AT TIME ZONE 'UTC')::text FROM dst.t WHERE id = 1"), c.wantUTC)
        << c.name;
  }
}

// ----------------------------------------------------------------- /new-row

// A sheet of orders with their customers, sorted by order id so that grid
// row i holds order i + 1.
std::string sortedOrdersWithCustomers() {
  std::string sheet = ordersWithCustomers();
  auto r = server().post("/set-column-prefs", {{"sheet_id", sheet},
                                               {"table_name", "test.orders"},
                                               {"col_name", "id"},
                                               {"sorton", "true"},
                                               {"ascending", "true"}});
  if (r.status != 200) throw std::runtime_error("sorting failed: " + r.body);
  return sheet;
}

const char* kNullCell = "<td style=\"border-bottom: none\" class=\"is-null\"><span></span></td>";

std::string addButtonRow(const std::string& row, const std::string& table) {
  return "tr[data-row=&#34;" + row + "&#34;] [data-table=&#34;" + table + "&#34;][name^=pk-]";
}

size_t occurrences(const std::string& body, const std::string& part) {
  size_t n = 0;
  for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) ++n;
  return n;
}

TEST(NewRow, FromTheToolbarEveryColumnIsAnInput) {
  std::string sheet = ordersWithCustomers();
  auto r = server().get("/new-row", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("<tr id=\"new-row\">", 0), 0u);
  for (const char* name : {"column-test.orders id", "column-test.orders customer_id",
                           "column-test.customers id", "column-test.customers name"}) {
    EXPECT_TRUE(contains(r.body, std::string("<input name=\"") + name + "\"")) << name;
  }
  EXPECT_EQ(occurrences(r.body, "<input "), 6u);
  EXPECT_TRUE(contains(r.body, "<td colspan=\"6\""));
  EXPECT_TRUE(contains(r.body, addButtonRow("0", "")));
}

TEST(NewRow, TiedToARowOfAJoinedTable) {
  std::string sheet = sortedOrdersWithCustomers();
  struct Case {
    const char* name;
    Fields keys;
    std::vector<std::string> cells;  // the fixed cells of test.customers
    const char* row;                 // the grid row "Add" takes the keys from
  };
  const std::array cases = {
      Case{"no key fields", {}, {kNullCell, kNullCell}, "0"},
      // Orders 2 and 3 are Bob's; the first of them is in grid row 1.
      Case{"a matching row",
           {{"pk-test.customers id", "2"}},
           {"<td style=\"border-bottom: none\" class=\"\"><span>2</span></td>"
            "<td style=\"border-bottom: none\" class=\"\"><span>Bob</span></td>"},
           "1"},
      // No loaded row has the key: the cells stay NULL and "Add" must not
      // pick up the keys of whatever row 0 holds.
      Case{"keys matching no row", {{"pk-test.customers id", "999"}}, {kNullCell, kNullCell}, "-1"},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}, {"table_name", "test.customers"}};
    fields.insert(fields.end(), c.keys.begin(), c.keys.end());
    auto r = server().get("/new-row", fields);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    for (const auto& cell : c.cells)
      EXPECT_TRUE(contains(r.body, cell)) << c.name << ": " << r.body;
    EXPECT_FALSE(contains(r.body, "column-test.customers")) << c.name;
    EXPECT_TRUE(contains(r.body, "<input name=\"column-test.orders status\">")) << c.name;
    EXPECT_TRUE(contains(r.body, addButtonRow(c.row, "test.customers")))
        << c.name << ": " << r.body;
  }
}

TEST(NewRow, KeysOfATableOutsideTheSheetAreRefused) {
  std::string sheet = ordersWithCustomers();
  auto r = server().get(
      "/new-row",
      {{"sheet_id", sheet}, {"table_name", "test.products"}, {"pk-test.products id", "1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "<span class=\"has-text-danger\">Unrecognized table</span>");
}

// With every column of the form's table hidden no loaded cell can name the
// row: the request fails (the grid never asks for this form then).
TEST(NewRow, AFormTableWithEveryColumnHiddenFails) {
  std::string sheet = ordersWithCustomers();
  for (const char* col : {"id", "name"}) {
    auto r = server().post("/set-column-prefs", {{"sheet_id", sheet},
                                                 {"table_name", "test.customers"},
                                                 {"col_name", col},
                                                 {"hide", "true"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto r = server().get(
      "/new-row",
      {{"sheet_id", sheet}, {"table_name", "test.customers"}, {"pk-test.customers id", "2"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(server().running());
}

// PostgreSQL refuses any value for a generated column or an identity that
// is GENERATED ALWAYS: the form offers no field for them, a paste into one
// is refused in words, and the row the form adds gets computed values.
TEST(NewRow, ColumnsTheDatabaseGeneratesTakeNoValue) {
  std::string sheet = std::to_string(server().createSheet("gen.t"));
  auto form = server().get("/new-row", {{"sheet_id", sheet}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_TRUE(contains(form.body, "<input name=\"column-gen.t qty\"")) << form.body;
  EXPECT_EQ(occurrences(form.body, "<input "), 1u) << form.body;

  auto added = server().post("/add-row", {{"sheet_id", sheet}, {"column-gen.t qty", "21"}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(scalar("SELECT twice::text FROM gen.t WHERE qty = 21"), "42");

  auto pasted =
      server().post("/paste", {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", "7"}});
  EXPECT_TRUE(contains(pasted.body, "read-only here (generated by the database)")) << pasted.body;
  EXPECT_EQ(scalar("SELECT twice::text FROM gen.t WHERE qty = 1"), "2");
}

// ----------------------------------------------------------------- /add-row

TEST(AddRow, ANewCustomerIsInsertedFirstAndItsIdCarriedIntoTheOrder) {
  std::string sheet = ordersWithCustomers();
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"column-test.customers name", "Zoe"},
                                      {"column-test.customers id", ""},
                                      {"column-test.orders total", "12.50"},
                                      {"column-test.orders status", "zoe's first"},
                                      {"column-test.orders customer_id", "1"},
                                      {"column-test.orders id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "<thead data-sheet-version=")) << r.body;
  EXPECT_EQ(count("test.customers WHERE name = 'Zoe'"), "1");
  // The typed customer_id 1 gives way to the new customer's id.
  EXPECT_EQ(scalar("SELECT c.name FROM test.orders o JOIN test.customers c ON c.id = "
                   "o.customer_id WHERE o.status = 'zoe''s first'"),
            "Zoe");
  EXPECT_EQ(scalar("SELECT total::text FROM test.orders WHERE status = 'zoe''s first'"), "12.50");
}

TEST(AddRow, StartedFromAnExistingCustomer) {
  std::string sheet = ordersWithCustomers();
  std::string customers = count("test.customers");
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"pk-test.customers id", "3"},
                                      {"column-test.orders status", "carol again"},
                                      {"column-test.orders total", "7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT customer_id::text FROM test.orders WHERE status = 'carol again'"), "3");
  EXPECT_EQ(count("test.customers"), customers);
}

// Regression: Add on an empty form answered 200, inserted nothing and said
// nothing.
TEST(AddRow, AnEmptyRowIsRefusedInWords) {
  std::string sheet = ordersWithCustomers();
  std::string orders = count("test.orders"), customers = count("test.customers");
  for (const Fields& typed :
       {Fields{}, Fields{{"column-test.orders status", ""}, {"column-test.customers name", ""}},
        Fields{{"pk-test.customers id", "3"}, {"column-test.orders status", ""}}}) {
    Fields fields = {{"sheet_id", sheet}};
    fields.insert(fields.end(), typed.begin(), typed.end());
    auto r = server().post("/add-row", fields);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body,
              "<span class=\"has-text-danger\">The new row is empty: type a value into one of its "
              "fields first.</span>");
  }
  EXPECT_EQ(count("test.orders"), orders);
  EXPECT_EQ(count("test.customers"), customers);
}

// Regression: a failure after the customer was inserted used to leave the
// customer behind. The customer's INSERT goes through every time; PostgreSQL
// refuses the order's (a value its type refuses, an unknown column), or the
// statement builder refuses it before anything is sent for the order.
TEST(AddRow, AFailingRowLeavesNothingBehind) {
  std::string sheet = ordersWithCustomers();
  struct Case {
    const char* ghost;  // the customer typed with the failing order
    Fields order;
    const char* message;
  };
  const std::array cases = {
      Case{"Ghost1",
           {{"column-test.orders total", "lots"}},
           "invalid input syntax for type numeric: &#34;lots&#34;"},
      Case{"Ghost2",
           {{"column-test.orders bogus", "1"}},
           "column &#34;bogus&#34; of relation &#34;orders&#34; does not exist"},
      Case{
          "Ghost3", {{"column-test.orders total\")--", "1"}}, "Invalid column name: total&#34;)--"},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}, {"column-test.customers name", c.ghost}};
    fields.insert(fields.end(), c.order.begin(), c.order.end());
    auto r = server().post("/add-row", fields);
    EXPECT_EQ(r.status, 400) << c.ghost;
    EXPECT_EQ(r.body.rfind("<span class=\"has-text-danger\"", 0), 0u) << c.ghost;
    EXPECT_TRUE(contains(r.body, c.message)) << c.ghost << ": " << r.body;
    EXPECT_EQ(count("test.customers WHERE name = '" + std::string(c.ghost) + "'"), "0") << c.ghost;
  }
}

// Regression: a refused new row showed the database's raw text, where a
// refused cell edit says the same in plain words. The words come from the
// column PostgreSQL names, the constraint's column, or the value it could
// not read; its own text is the title, and the field to mend is named.
TEST(AddRow, RefusalsInTheWordsOfACellEdit) {
  std::string sheet = std::to_string(server().createSheet("nrw.p"));
  struct Case {
    Fields typed;
    const char* plain;
    const char* field;
    const char* sqlstate;
  };
  const std::array cases = {
      Case{{{"qty", "1"}}, "name cannot be empty", "name", "23502"},
      Case{{{"name", "x"}, {"qty", "abc"}}, "qty must be a whole number", "qty", "22P02"},
      Case{{{"name", "x"}, {"code", "abcd"}}, "the text is too long for code", "code", "22001"},
      Case{{{"name", "x"}, {"mood", "sad"}},
           "mood must be one of its listed values",
           "mood",
           "22P02"},
      Case{{{"name", "x"}, {"price", "-1"}},
           "&#34;-1&#34; is not allowed in price",
           "price",
           "23514"},
      Case{{{"name", "x"}, {"price", "12345"}},
           "&#34;12345&#34; is out of range for price",
           "price",
           "22003"},
      Case{{{"name", "x"}, {"ref", "99"}}, "ref 99 does not exist in nrw.parent", "ref", "23503"},
      Case{
          {{"name", "x"}, {"email", "a@b"}}, "another row already has email a@b", "email", "23505"},
  };
  const std::string rows = count("nrw.p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    Fields fields = {{"sheet_id", sheet}};
    for (const auto& [col, value] : c.typed) fields.emplace_back("column-nrw.p " + col, value);
    auto r = server().post("/add-row", fields);
    EXPECT_EQ(r.status, 400);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.body, m,
        std::regex(
            R"re(<span class="has-text-danger" title="([^"]*)" data-field="([^"]*)">([^<]*)</span>)re")))
        << r.body;
    EXPECT_NE(m[1].str().find("(SQLSTATE " + std::string(c.sqlstate) + ")"), std::string::npos)
        << m[1];
    EXPECT_EQ(m[2].str(), "column-nrw.p " + std::string(c.field));
    EXPECT_EQ(m[3].str(), c.plain);
  }
  EXPECT_EQ(count("nrw.p"), rows);
}

// Regression: an added row showed nowhere the user looked (it went to the
// last page, unannounced). The grid comes back at the page holding it, the
// row marked, with words saying where it went; a row the sheet does not
// show is said to be added all the same.
TEST(AddRow, TheAnswerShowsWhereTheNewRowWent) {
  struct Case {
    const char* what;
    std::string sheet;
    Fields typed;
    const char* said;
    const char* offset;  // of the page answered; null: the one asked for
  };
  const std::string people = std::to_string(server().createSheet("nrw.p"));
  const std::string filtered = std::to_string(server().createSheet("nrw.p"));
  column(
      "INSERT INTO gridmeta.column_prefs (sheet_id, tablename, columnname, hide, editable, index, "
      "sorton, ascending, filter) VALUES ($1, 'nrw.p', 'name', false, false, 0, false, false, "
      "'first')",
      {filtered});
  const std::string orders = ordersWithCustomers();
  const int64_t before = std::stoll(count("nrw.p"));
  const std::array cases = {
      Case{"on a later page",
           people,
           {{"column-nrw.p name", "placed"}},
           "The new row was added: it is row %N of the sheet.",
           "%P"},
      Case{"left out by a filter",
           filtered,
           {{"column-nrw.p name", "hidden"}},
           "The new row was added, but the sheet&#39;s filters leave it out, so it does not show "
           "here.",
           nullptr},
      Case{"only a joined table's row",
           orders,
           {{"column-test.customers name", "Loner"}},
           "A row was added to test.customers. This sheet lists the rows of test.orders, so it "
           "shows the new one once a row of test.orders refers to it.",
           nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fields fields = {{"sheet_id", c.sheet}, {"limit", "1"}, {"offset", "0"}};
    fields.insert(fields.end(), c.typed.begin(), c.typed.end());
    auto r = server().post("/add-row", fields);
    ASSERT_EQ(r.status, 200) << r.body;
    // Row n (from 0) of one-row pages is on the page starting at n.
    const std::string n = std::to_string(before);
    auto fill = [&](std::string text) {
      for (auto at = text.find("%N"); at != std::string::npos; at = text.find("%N"))
        text.replace(at, 2, std::to_string(before + 1));
      for (auto at = text.find("%P"); at != std::string::npos; at = text.find("%P"))
        text.replace(at, 2, n);
      return text;
    };
    const std::string mark = c.offset ? " data-row=\"0\"" : "";
    EXPECT_TRUE(contains(
        r.body, "<caption class=\"sheet-said\" hidden" + mark + ">" + fill(c.said) + "</caption>"))
        << r.body;
    EXPECT_TRUE(contains(r.body, "data-offset=\"" + (c.offset ? fill(c.offset) : "0") + "\""))
        << r.body;
    if (c.offset) {
      EXPECT_TRUE(contains(r.body, "<span>placed</span>")) << r.body;
    }
  }
}

// Every INSERT goes through and PostgreSQL refuses the child only at
// COMMIT: the answer is the refusal, not a success or a failed request, and
// the parent inserted before it is gone.
TEST(AddRow, ARowRefusedAtCommitLeavesNothingBehind) {
  std::string sheet = server().sheetWithJoins("dfr.child", {fkeyOid("dfr.child", "dfr.parent")});
  auto r = server().post(
      "/add-row",
      {{"sheet_id", sheet}, {"column-dfr.parent note", "Ghost"}, {"column-dfr.child code", "1"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(contains(r.body, "duplicate key value violates unique constraint")) << r.body;
  EXPECT_EQ(count("dfr.parent WHERE note = 'Ghost'"), "0");
  EXPECT_EQ(count("dfr.child"), "1");
}

TEST(AddRow, FieldsNamingNoTableOfTheSheetAreRefused) {
  std::string sheet = ordersWithCustomers();
  std::string products = count("test.products"), orders = count("test.orders");
  struct Case {
    Fields fields;
    const char* message;
  };
  const std::array cases = {
      Case{{{"column-test.orders", "x"}}, "Unexpected field name: test.orders"},
      Case{{{"column-test.orders  status", "x"}}, "Unexpected field name: test.orders  status"},
      Case{{{"column-test.products name", "Lamp"}}, "Unrecognized table: test.products"},
      Case{{{"pk-test.products id", "1"}, {"column-test.orders status", "lamp"}},
           "Unrecognized table: test.products"},
  };
  for (const auto& c : cases) {
    Fields fields = {{"sheet_id", sheet}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    auto r = server().post("/add-row", fields);
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.body, std::string("<span class=\"has-text-danger\">") + c.message + "</span>");
  }
  EXPECT_EQ(count("test.products"), products);
  EXPECT_EQ(count("test.orders"), orders);
}

// Two tables referencing each other, joined both ways: the second join
// brings in another instance of cyc.b (the rows of b pointing at the a), so
// the keys form no cycle and the new row goes in in key order: b, then a
// pointing at it, then the other b pointing at that a. (As one node per
// table the keys made a cycle, and the row was refused.)
TEST(AddRow, TablesJoinedBothWaysAreInsertedInKeyOrder) {
  std::string sheet =
      server().sheetWithJoins("cyc.a", {fkeyOid("cyc.a", "cyc.b"), fkeyOid("cyc.b", "cyc.a")});
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"column-cyc.a note", "first"},
                                      {"column-cyc.b note", "second"},
                                      {"column-b~a_id note", "third"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT b.note FROM cyc.a a JOIN cyc.b b ON a.b_id = b.id "
                   "WHERE a.note = 'first'"),
            "second");
  EXPECT_EQ(scalar("SELECT b.note FROM cyc.b b JOIN cyc.a a ON b.a_id = a.id "
                   "WHERE a.note = 'first'"),
            "third");
}

// ------------------------------------------------------------- extra columns

// The names stored for a sheet's extra columns, as "position:name" in
// position order.
std::vector<std::string> storedExtraCols(const std::string& sheet) {
  std::vector<std::string> out;
  for (auto& v : column("SELECT i || ':' || colname FROM gridmeta.sheetcols WHERE sheet_id = "
                        "$1::int ORDER BY i",
                        {sheet})) {
    out.push_back(v.value_or("<null>"));
  }
  return out;
}

// The columns after a deleted one move down a position, in the database as
// well as in the sheet: a later rename by position must find the column the
// grid shows there.
TEST(ExtraColumns, DeletingRenumbersTheLaterColumns) {
  struct Case {
    int deleted;
    std::vector<std::string> want;  // after renaming position 1 to Z
  };
  const std::array cases = {
      Case{0, {"0:B", "1:Z"}},
      Case{1, {"0:A", "1:Z"}},
      Case{2, {"0:A", "1:Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("deleting position " + std::to_string(c.deleted));
    std::string sheet = std::to_string(server().createSheet("test.products"));
    const std::array names = {"A", "B", "C"};
    for (size_t k = 0; k < names.size(); ++k) {
      ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
      auto r = server().post(
          "/rename-column",
          {{"sheet_id", sheet}, {"col_index", std::to_string(k)}, {"col_name", names[k]}});
      ASSERT_EQ(r.status, 204) << r.body;
    }
    ASSERT_EQ(storedExtraCols(sheet), (std::vector<std::string>{"0:A", "1:B", "2:C"}));
    auto r = server().post("/delete-column",
                           {{"sheet_id", sheet}, {"col_index", std::to_string(c.deleted)}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = server().post("/rename-column",
                      {{"sheet_id", sheet}, {"col_index", "1"}, {"col_name", "Z"}});
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(storedExtraCols(sheet), c.want);
  }
}

// -------------------------------------------------------- column preferences

struct StoredPref {
  std::string hide, sorton, ascending, filter;
  bool operator==(const StoredPref&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StoredPref& p) {
  return os << "{hide " << p.hide << " sorton " << p.sorton << " ascending " << p.ascending
            << " filter '" << p.filter << "'}";
}

StoredPref storedPref(const std::string& sheet, const std::string& col) {
  auto row = [&](const char* field) {
    return *scalar(std::string("SELECT ") + field +
                       "::text FROM gridmeta.column_prefs WHERE sheet_id = $1::int AND "
                       "tablename = 'test.products' AND columnname = $2",
                   {sheet, col});
  };
  return {row("hide"), row("sorton"), row("ascending"), row("filter")};
}

Fields prefFields(const std::string& sheet, const std::string& col, Fields more) {
  Fields fields = {{"sheet_id", sheet}, {"table_name", "test.products"}, {"col_name", col}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The names of the products in grid order: the second column's values.
std::vector<std::string> productNames(const std::string& body) {
  static const std::regex value(
      R"re(<tr class="body-row"[^>]*><td[^>]*>.*?</td><td(?: class="[^"]*")?><span>([^<]*)</span>)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(body.begin(), body.end(), value), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(ColumnPrefs, AHeaderClickStepsTheSortOffDescendingAscendingOff) {
  std::string sheet = std::to_string(server().createSheet("test.products"));
  // What the price header asks for on its next click.
  static const std::regex next(
      "col_name:&#34;price&#34;,hide:shiftPressed,sorton:&#34;(\\w+)&#34;,ascending:&#34;(\\w+)");
  std::string body = server().get("/table", {{"sheet_id", sheet}}).body;
  struct Step {
    StoredPref pref;
    const char* icon;   // null: no arrow
    const char* first;  // the first product of the grid
  };
  const std::array steps = {
      Step{{"false", "true", "false", ""}, "arrow_downward", "Candles"},
      Step{{"false", "true", "true", ""}, "arrow_upward", "Digital Download"},
      Step{{"false", "false", "false", ""}, nullptr, "ACME Widget"},
  };
  for (const auto& step : steps) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, next)) << body;
    auto r = server().post(
        "/set-column-prefs",
        prefFields(sheet, "price", {{"hide", "false"}, {"sorton", m[1]}, {"ascending", m[2]}}));
    ASSERT_EQ(r.status, 200) << r.body;
    body = r.body;
    EXPECT_EQ(storedPref(sheet, "price"), step.pref);
    EXPECT_EQ(contains(body, "arrow_"), step.icon != nullptr);
    if (step.icon) {
      EXPECT_TRUE(contains(body, step.icon));
    }
    auto names = productNames(body);
    ASSERT_EQ(names.size(), 7u) << body;
    EXPECT_EQ(names[0], step.first);
  }
  EXPECT_TRUE(
      contains(server().log(), "saving pref: {test.products price false false 0 true false }"));
}

TEST(ColumnPrefs, HideClearsSortAndFilterButTheFilterFormSetsOnlyTheFilter) {
  std::string sheet = std::to_string(server().createSheet("test.products"));
  auto post = [&](Fields more) {
    auto r = server().post("/set-column-prefs", prefFields(sheet, "price", std::move(more)));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  post({{"sorton", "true"}, {"ascending", "true"}});
  std::string body = post({{"filter", ">= 180"}, {"hide", "true"}});
  EXPECT_EQ(storedPref(sheet, "price"), (StoredPref{"false", "true", "true", ">= 180"}));
  EXPECT_EQ(productNames(body), (std::vector<std::string>{"U-Turn Sign", "Candles"}));

  body = post({{"hide", "true"}, {"sorton", "true"}, {"ascending", "true"}});
  EXPECT_EQ(storedPref(sheet, "price"), (StoredPref{"true", "false", "false", ""}));
  EXPECT_FALSE(contains(body, "col_name:&#34;price&#34;"));
  EXPECT_EQ(productNames(body).size(), 7u);

  // Only the exact word counts as true.
  for (const char* notTrue : {"True", "1", "yes", ""}) {
    post({{"hide", "true"}});
    post({{"hide", notTrue}});
    EXPECT_EQ(storedPref(sheet, "price").hide, "false") << notTrue;
  }
}

TEST(ColumnPrefs, MissingColumnNameSavesNothing) {
  std::string sheet = std::to_string(server().createSheet("test.products"));
  auto r = server().post("/set-column-prefs", prefFields(sheet, "", {{"hide", "true"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "<span class=\"has-text-danger\">Missing required key: col_name</span>");
  EXPECT_EQ(count("gridmeta.column_prefs WHERE sheet_id = " + sheet), "0");
}

TEST(ColumnPrefs, UnhideAndClearFiltersTouchOnlyTheirFlag) {
  std::string sheet = std::to_string(server().createSheet("test.products"));
  // Never loaded: nothing to save.
  EXPECT_EQ(server().post("/unhide-columns", {{"sheet_id", sheet}}).status, 200);
  EXPECT_EQ(count("gridmeta.column_prefs WHERE sheet_id = " + sheet), "0");

  server().post("/set-column-prefs", prefFields(sheet, "price", {{"filter", "> 5"}}));
  server().post("/set-column-prefs", prefFields(sheet, "name", {{"hide", "true"}}));
  server().post("/set-column-prefs", prefFields(sheet, "id", {{"sorton", "true"}}));

  auto r = server().post("/unhide-columns", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(storedPref(sheet, "name"), (StoredPref{"false", "false", "false", ""}));
  EXPECT_EQ(storedPref(sheet, "price"), (StoredPref{"false", "false", "false", "> 5"}));
  EXPECT_EQ(storedPref(sheet, "id"), (StoredPref{"false", "true", "false", ""}));
  EXPECT_EQ(productNames(r.body).size(), 5u);

  server().post("/set-column-prefs", prefFields(sheet, "name", {{"hide", "true"}}));
  r = server().post("/clear-filters", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(storedPref(sheet, "price"), (StoredPref{"false", "false", "false", ""}));
  EXPECT_EQ(storedPref(sheet, "name"), (StoredPref{"true", "false", "false", ""}));
  EXPECT_EQ(storedPref(sheet, "id"), (StoredPref{"false", "true", "false", ""}));
  EXPECT_EQ(count("gridmeta.column_prefs WHERE sheet_id = " + sheet), "3");
}

}  // namespace
