// The catalog as the dialog and the grid show it: foreign keys in both
// directions, composite keys, tables without a primary key, same-named
// tables of several schemas, partitioned tables and names that need quoting.
#include "db/catalog.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/grid.h"
#include "support/harness.h"

using testing_support::column;
using testing_support::gridRows;
using testing_support::Rows;
using testing_support::Server;

namespace {

// Tables the example schema lacks, created before the server reads the
// catalog.
void createFixtures() {
  // The statements run as one string and do not use IF NOT EXISTS, so they need a database without
  // these schemas. The four tables called items differ in columns and keys: those of alpha and
  // beta have primary keys of different types, those of gamma and delta have none. The last tables
  // put spaces, a hyphen, a dollar sign and capitals into names.
  column(
      "CREATE SCHEMA comp;"
      // A dropped column makes attribute numbers differ from column positions.
      "CREATE TABLE comp.parent (gone int, a int, b text, label text);"
      "ALTER TABLE comp.parent DROP COLUMN gone;"
      "ALTER TABLE comp.parent ADD PRIMARY KEY (a, b);"
      // The key's column order differs from the tables' column order.
      "CREATE TABLE comp.child (id int PRIMARY KEY, pa int, pb text, note text,"
      "  FOREIGN KEY (pb, pa) REFERENCES comp.parent (b, a));"
      "INSERT INTO comp.parent VALUES (1, 'x', 'one-x'), (1, 'y', 'one-y'), (2, 'x', 'two-x');"
      "INSERT INTO comp.child VALUES (10, 1, 'y', 'c1'), (20, 2, 'x', 'c2'), (30, NULL, NULL, "
      "'c3');"
      "CREATE TABLE comp.nopk (v text, w int);"
      "INSERT INTO comp.nopk VALUES ('a', 1);"
      "CREATE TABLE comp.measures (id int, at date, v int) PARTITION BY RANGE (at);"
      "CREATE TABLE comp.measures_2024 PARTITION OF comp.measures"
      "  FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');"
      "INSERT INTO comp.measures VALUES (1, '2024-03-01', 10), (2, '2024-04-01', 20);"
      "CREATE SCHEMA alpha; CREATE SCHEMA beta; CREATE SCHEMA gamma; CREATE SCHEMA delta;"
      "CREATE TABLE alpha.items (id int PRIMARY KEY, a_only text);"
      "CREATE TABLE beta.items (code text PRIMARY KEY, b_only int);"
      "CREATE TABLE gamma.items (id int);"
      "CREATE TABLE delta.items (id int);"
      "CREATE TABLE beta.refs (id int PRIMARY KEY, item_code text REFERENCES beta.items (code));"
      "INSERT INTO alpha.items VALUES (1, 'from alpha');"
      "INSERT INTO beta.items VALUES ('k', 7);"
      "CREATE SCHEMA \"Mixed Case\";"
      "CREATE TABLE \"Mixed Case\".\"My Table\" (\"Col A\" int PRIMARY KEY, \"x-y\" text);"
      "CREATE TABLE \"Mixed Case\".\"Other $Table\" (id int PRIMARY KEY,"
      "  \"My Ref\" int REFERENCES \"Mixed Case\".\"My Table\" (\"Col A\"));"
      "INSERT INTO \"Mixed Case\".\"My Table\" VALUES (1, 'hello'), (2, 'world');"
      "INSERT INTO \"Mixed Case\".\"Other $Table\" VALUES (5, 2);");
}

Server& server() {
  // Runs once, on the first call, and is declared ahead of the server so that it finishes before
  // the server starts.
  static bool created = (createFixtures(), true);
  // The test reads the statement-by-statement lines.
  static Server s({"--create-example-tables"}, {{"DBSHEET_LOG_LEVEL", "debug"}});
  (void)created;
  return s;
}

// Takes the name of the referencing table, written as SQL needs it because regclass parses it:
// mixed-case names must arrive with their double quotes. The query sets no order, so the table
// should have a single foreign key.
std::string oidOf(const std::string& constraintDef) {
  return *testing_support::scalar(
      "SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND conrelid = $1::regclass",
      {constraintDef});
}

// The option labels of the dialog's join select `name`.
std::vector<std::string> joinOptions(const std::string& body, const std::string& name) {
  auto start = body.find("<select name=\"" + name + "\"");
  // A dialog without this select gives the same empty list as a select that has no options.
  if (start == std::string::npos) return {};
  auto end = body.find("</select>", start);
  // Cutting out the one select keeps options of other selects in the dialog from being counted.
  std::string select = body.substr(start, end - start);
  std::vector<std::string> out;
  // Values must be digits, so an option with an empty or worded value is left out. Labels stay
  // HTML-escaped, which is why the expected texts contain "-&gt;".
  std::regex option(R"(<option value="\d+"(?: selected)?>([^<]*)</option>)");
  for (std::sregex_iterator it(select.begin(), select.end(), option), last; it != last; ++it) {
    out.push_back((*it)[1]);
  }
  // Makes the comparison independent of the dialog's order; expected lists must be written sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Header cells of a grid: column name, and whether marked as key.
std::vector<std::string> headers(const std::string& grid) {
  std::vector<std::string> out;
  // The lazy ".*?" stops at the first span after the attributes, which holds the column name. In
  // this regex syntax "." does not match a line break, so a header cell must have its tag and span
  // on one line to be found.
  std::regex th(
      R"re(<th class="(is-pkey)?" data-table=[^>]* hx-post="/set-column-prefs".*?<span>([^<]*)</span>)re");
  for (std::sregex_iterator it(grid.begin(), grid.end(), th), last; it != last; ++it) {
    // A key column gets a "*" after its name, so "id*" in an expected list means id is marked as
    // key.
    out.push_back(std::string((*it)[2]) + ((*it)[1].matched ? "*" : ""));
  }
  return out;
}

std::string grid(int64_t sheet) {
  return server().get("/table", {{"sheet_id", std::to_string(sheet)}}).body;
}

// The sheets passed in here have no join yet, so their first select is the one named fkey-0.
std::string addJoinDialog(int64_t sheet) {
  return server().post("/modal", {{"sheet_id", std::to_string(sheet)}, {"add_join", ""}}).body;
}

TEST(Catalog, ForeignKeysInBothDirections) {
  struct Case {
    const char* table;
    std::vector<std::string> options;
  };
  // A label reads from the referencing column to the referenced one, whichever table the sheet is
  // on. test.customers has no key of its own in the list and is offered the one from orders, while
  // test.orders is offered one key in each direction.
  const std::vector<Case> cases = {
      {"test.orders",
       {"test.order_products.order_id-&gt;test.orders.id",
        "test.orders.customer_id-&gt;test.customers.id"}},
      {"test.customers", {"test.orders.customer_id-&gt;test.customers.id"}},
      {"test.products", {"test.order_products.product_id-&gt;test.products.id"}},
      {"test.order_products",
       {"test.order_products.order_id-&gt;test.orders.id",
        "test.order_products.product_id-&gt;test.products.id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto id = server().createSheet(c.table);
    EXPECT_EQ(joinOptions(addJoinDialog(id), "fkey-0"), c.options);
  }
}

TEST(Catalog, CompositeForeignKeyJoinsOnEveryColumnPair) {
  auto id = server().createSheet("comp.child");
  // The label must follow the key's order, pb,pa to b,a, although the child table declares pa
  // before pb. Pairing the columns by table order would compare an int with a text.
  EXPECT_EQ(joinOptions(addJoinDialog(id), "fkey-0"),
            std::vector<std::string>{"comp.child.pb,pa-&gt;comp.parent.b,a"});
  // Posting the constraint's oid in fkey-0 performs the join, and the grid is then loaded afresh.
  auto r =
      server().post("/modal", {{"sheet_id", std::to_string(id)}, {"fkey-0", oidOf("comp.child")}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = grid(id);
  // Dropping the column gone leaves a and b with attribute numbers 2 and 3, though they are now
  // the first and second columns. Taking those numbers as positions would mark b and label as keys
  // instead.
  EXPECT_EQ(headers(g), (std::vector<std::string>{"id*", "pa", "pb", "note", "a*", "b*", "label"}));
  // NULL is shown as "<null>" so that it cannot pass for an empty text. Joining on pa = a alone
  // would give child 10 a second row, one-x, beside one-y.
  auto got = gridRows(g, "<null>");
  // No sort is set on the sheet, so the rows are ordered here before comparing.
  std::sort(got.begin(), got.end());
  // Each child meets the one parent that matches on both columns.
  EXPECT_EQ(got, (Rows{
                     {"10", "1", "y", "c1", "1", "y", "one-y"},
                     {"20", "2", "x", "c2", "2", "x", "two-x"},
                     {"30", "<null>", "<null>", "c3", "<null>", "<null>", "<null>"},
                 }));
}

TEST(Catalog, TableWithoutPrimaryKeyHasNoKeyColumn) {
  auto g = grid(server().createSheet("comp.nopk"));
  EXPECT_EQ(headers(g), (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(gridRows(g, "<null>"), (Rows{{"a", "1"}}));
}

TEST(Catalog, SameNamedTablesOfTwoSchemasStayApart) {
  // Both sheets exist before either grid is loaded, so the second table cannot simply replace the
  // first unnoticed.
  auto alpha = server().createSheet("alpha.items");
  auto beta = server().createSheet("beta.items");
  auto ga = grid(alpha);
  auto gb = grid(beta);
  EXPECT_EQ(headers(ga), (std::vector<std::string>{"id*", "a_only"}));
  EXPECT_EQ(gridRows(ga, "<null>"), (Rows{{"1", "from alpha"}}));
  EXPECT_EQ(headers(gb), (std::vector<std::string>{"code*", "b_only"}));
  EXPECT_EQ(gridRows(gb, "<null>"), (Rows{{"k", "7"}}));
  // Only beta.items is referenced.
  EXPECT_TRUE(joinOptions(addJoinDialog(alpha), "fkey-0").empty());
  EXPECT_EQ(joinOptions(addJoinDialog(beta), "fkey-0"),
            std::vector<std::string>{"beta.refs.item_code-&gt;beta.items.code"});
}

// The grids above tell same-named tables apart only where their columns or
// keys differ, and with two schemas a registry that matched pg_class on the
// name alone could still pick the right oids by the order the rows came in.
// Every registered table's oid against PostgreSQL's own.
TEST(Catalog, EveryTableHasItsOwnOidAcrossSameNamedSchemas) {
  server();  // the fixture tables exist once the server has started
  // Fills the registry that the checks below read directly through TableMap, not through a page.
  dbsheet::loadTables();
  for (const char* schema : {"alpha", "beta", "gamma", "delta"}) {
    // Without this, the loop over the registered names would also pass if some of the four tables
    // were absent.
    EXPECT_NE(dbsheet::TableMap::find(std::string(schema) + ".items"), nullptr) << schema;
  }
  const std::string pgOid = "SELECT format('%I.%I', $1::text, $2::text)::regclass::oid::text";
  for (const auto& name : dbsheet::TableMap::names()) {
    auto table = dbsheet::TableMap::find(name);
    EXPECT_EQ(std::to_string(table->oid()),
              testing_support::scalar(pgOid, {table->names().schemaName, table->names().tableName}))
        << name;
  }
}

// Its partitions are reached through it, and are not listed on their own.
TEST(Catalog, PartitionedTableIsListedAndLoads) {
  auto dialog = server().get("/modal").body;
  EXPECT_NE(dialog.find("<option value=\"comp.measures\">"), std::string::npos);
  EXPECT_EQ(dialog.find("<option value=\"comp.measures_2024\">"), std::string::npos);
  // The rows were inserted through the parent and are stored in its partition for 2024, so opening
  // the parent has to return them.
  auto got = gridRows(grid(server().createSheet("comp.measures")), "<null>");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Rows{{"1", "2024-03-01", "10"}, {"2", "2024-04-01", "20"}}));
}

TEST(Catalog, NamesThatNeedQuotingLoadAndJoin) {
  // Sheet names and option labels use the plain text of a name, blanks included. The quoted form
  // is needed for the regclass cast in oidOf below.
  auto id = server().createSheet("Mixed Case.Other $Table");
  EXPECT_EQ(
      joinOptions(addJoinDialog(id), "fkey-0"),
      std::vector<std::string>{"Mixed Case.Other $Table.My Ref-&gt;Mixed Case.My Table.Col A"});
  auto r = server().post("/modal", {{"sheet_id", std::to_string(id)},
                                    {"fkey-0", oidOf("\"Mixed Case\".\"Other $Table\"")}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = grid(id);
  EXPECT_EQ(headers(g), (std::vector<std::string>{"id*", "My Ref", "Col A*", "x-y"}));
  // The row with id 5 has My Ref = 2, which must join to the row with Col A = 2, "world", and not
  // to "hello".
  EXPECT_EQ(gridRows(g, "<null>"), (Rows{{"5", "2", "2", "world"}}));
}

TEST(Catalog, DialogListsUserTablesByByteOrder) {
  auto dialog = server().get("/modal").body;
  std::vector<std::string> listed;
  std::regex option(R"re(<option value="([^"]+)">)re");
  // The options are read from the table_name select alone, so other selects in the dialog do not
  // add to the list.
  auto start = dialog.find("<select name=\"table_name\"");
  auto end = dialog.find("</select>", start);
  std::string select = dialog.substr(start, end - start);
  for (std::sregex_iterator it(select.begin(), select.end(), option), last; it != last; ++it) {
    listed.push_back((*it)[1]);
  }
  // In byte order capitals come before lower case, so Mixed Case leads alpha, and "_" comes before
  // "s", so test.order_products precedes test.orders. A language-aware collation could place these
  // differently.
  const std::vector<std::string> expected = {"Mixed Case.My Table", "Mixed Case.Other $Table",
                                             "alpha.items",         "beta.items",
                                             "beta.refs",           "comp.child",
                                             "comp.measures",       "comp.nopk",
                                             "comp.parent",         "delta.items",
                                             "gamma.items",         "test.customers",
                                             "test.order_products", "test.orders",
                                             "test.products"};
  // No gridmeta, pg_catalog or information_schema table.
  EXPECT_EQ(listed, expected);
}

TEST(Catalog, ConstraintsAreReadOncePerTable) {
  auto id = server().createSheet("test.products");
  // Three grid loads and one dialog use the table's constraints, and together they may log a
  // single load. The server is shared, so that line can also stem from an earlier test that opened
  // test.products.
  for (int i = 0; i < 3; ++i) grid(id);
  server().post("/modal", {{"sheet_id", std::to_string(id)}, {"add_join", ""}});
  auto log = server().log();
  size_t count = 0;
  // The search text ends in " (", so a table whose name merely begins with test.products is not
  // counted. Going on from `at + 1` keeps the loop from finding the same line again.
  for (auto at = log.find("Loading constraints for table test.products ("); at != std::string::npos;
       at = log.find("Loading constraints for table test.products (", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
}

}  // namespace
