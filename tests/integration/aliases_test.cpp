// A table that appears more than once in a sheet, through real HTTP: an
// employee joined to their manager (a key of a table to itself) and a film
// joined to its language and to its original language (two keys to one
// table). Each instance is loaded, sorted, filtered, edited and extended on
// its own; the grid is checked against hand-written SQL and every write
// against the database.
// Regression: joining a table a second time used to fail every load with
// "table name ... specified more than once".
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/grid.h"
#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::gridRows;
using testing_support::queryRows;
using testing_support::scalar;
using testing_support::Server;

namespace {

// Drops the schema first, so that a rerun starts with fresh serial counters and the ids follow the
// insertion order from 1. The keys and edits in the tests rely on those ids.
void createTables() {
  column("DROP SCHEMA IF EXISTS al CASCADE");
  column("CREATE SCHEMA al");
  column(
      "CREATE TABLE al.employee (id SERIAL PRIMARY KEY, name TEXT, "
      "reports_to INT REFERENCES al.employee(id))");
  // Ids 1 to 4 are Ada, Bob, Cy and Di. Ada has no manager, Bob and Cy report to Ada, and Di
  // reports to Bob, so Ada and Bob each appear on both sides of the join.
  column(
      "INSERT INTO al.employee (name, reports_to) VALUES ('Ada', NULL), ('Bob', 1), "
      "('Cy', 1), ('Di', 2)");
  column("CREATE TABLE al.language (id SERIAL PRIMARY KEY, name TEXT)");
  column("INSERT INTO al.language (name) VALUES ('English'), ('French'), ('Italian')");
  column(
      "CREATE TABLE al.film (id SERIAL PRIMARY KEY, title TEXT, "
      "language_id INT REFERENCES al.language(id), "
      "original_language_id INT REFERENCES al.language(id))");
  // The two keys never hold the same language in a row: Amelie has 1 and 2, Cinema 1 and 3, Plain
  // 1 and NULL. A mix-up of the two instances therefore shows in the values, and Plain covers a
  // join that finds nothing.
  column(
      "INSERT INTO al.film (title, language_id, original_language_id) VALUES "
      "('Amelie', 1, 2), ('Cinema', 1, 3), ('Plain', 1, NULL)");
}

// Both statics are set up on the first call, in the order written, and later calls return the same
// server.
Server& server() {
  // The server reads the catalog at start-up, so the fixture comes first.
  static bool fixture = (createTables(), true);
  (void)fixture;
  static Server s(std::vector<std::string>{});
  return s;
}

// Finds the oid of the foreign key whose first column is the given one. The server() call comes
// first because the cast to regclass fails until the fixture has created the table. The key must
// exist, as the result is dereferenced directly.
std::string fkeyOid(const std::string& table, const std::string& column) {
  server();
  return *scalar(
      "SELECT c.oid::text FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid "
      "AND a.attnum = c.conkey[1] WHERE c.contype = 'f' AND c.conrelid = $1::regclass AND "
      "a.attname = $2",
      {table, column});
}

// The base keeps the name al.employee, so the joined managers are addressed as
// employee~reports_to: the table without its schema, then the key column.
std::string employeesWithManagers() {
  return server().sheetWithJoins("al.employee", {fkeyOid("al.employee", "reports_to")});
}

std::string filmsWithLanguages() {
  return server().sheetWithJoins(
      "al.film", {fkeyOid("al.film", "language_id"), fkeyOid("al.film", "original_language_id")});
}

std::string grid(const std::string& sheet) {
  auto r = server().get("/table", {{"sheet_id", sheet}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

Fields pref(const std::string& sheet, const std::string& table, const std::string& col) {
  return {{"sheet_id", sheet}, {"table_name", table}, {"col_name", col}};
}

void sortBy(const std::string& sheet, const std::string& table, const std::string& col,
            bool ascending) {
  auto fields = pref(sheet, table, col);
  fields.push_back({"sorton", "true"});
  fields.push_back({"ascending", ascending ? "true" : "false"});
  auto r = server().post("/set-column-prefs", fields);
  ASSERT_EQ(r.status, 200) << r.body;
}

bool contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// The columns must stand in the sheet's order, the employee's three and then the manager's three,
// because whole rows are compared; index 4 is the manager's name. The LEFT JOIN keeps Ada, whose
// manager columns are NULL.
const char* kEmployeesAndManagers =
    "SELECT e.id::text, e.name, e.reports_to::text, m.id::text, m.name, m.reports_to::text "
    "FROM al.employee e LEFT JOIN al.employee m ON e.reports_to = m.id";

const char* kFilmsAndLanguages =
    "SELECT f.id::text, f.title, f.language_id::text, f.original_language_id::text, "
    "l.id::text, l.name, o.id::text, o.name FROM al.film f "
    "LEFT JOIN al.language l ON f.language_id = l.id "
    "LEFT JOIN al.language o ON f.original_language_id = o.id";

TEST(Aliases, EachInstanceLoadsUnderItsOwnHeader) {
  struct Case {
    const char* name;
    std::string sheet;
    std::vector<std::string> headers;  // over the column groups, in order
    std::string reference;             // the same rows by hand, ordered like the sort below
  };
  const std::array cases = {
      Case{"key of a table to itself",
           employeesWithManagers(),
           {"al.employee", "al.employee via reports_to"},
           std::string(kEmployeesAndManagers) + " ORDER BY e.id"},
      Case{"two keys to one table",
           filmsWithLanguages(),
           {"al.film", "al.language via language_id", "al.language via original_language_id"},
           std::string(kFilmsAndLanguages) + " ORDER BY f.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.headers[0];
    sortBy(c.sheet, base, "id", /*ascending=*/true);
    std::string body = grid(c.sheet);
    EXPECT_FALSE(contains(body, "has-text-danger\">")) << body;
    std::regex th(R"re(<th colspan="\d+">([^<]*)</th>)re");
    std::vector<std::string> headers;
    // The iterator refers to body and th without copying them, so both must be named variables
    // that outlive the loop.
    for (auto m = std::sregex_iterator(body.begin(), body.end(), th); m != std::sregex_iterator();
         ++m) {
      headers.push_back((*m)[1]);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(gridRows(body), queryRows(c.reference));
  }
}

TEST(Aliases, SortAndFilterEachInstance) {
  std::string sheet = employeesWithManagers();
  sortBy(sheet, "employee~reports_to", "name", /*ascending=*/false);
  std::vector<std::string> managers;
  for (const auto& row : gridRows(grid(sheet))) managers.push_back(row.size() > 4 ? row[4] : "?");
  std::vector<std::string> want;
  // PostgreSQL puts NULLs first in a descending sort, hence the NULLS LAST to match the grid. With
  // the fixture's rows the order is Bob, Ada, Ada, then no manager. Only the names are compared,
  // because Bob and Cy share the manager Ada and their order is open.
  for (const auto& row :
       queryRows(std::string(kEmployeesAndManagers) + " ORDER BY m.name DESC NULLS LAST")) {
    want.push_back(row[4]);
  }
  EXPECT_EQ(managers, want);

  struct Case {
    const char* table;
    const char* col;
    const char* filter;
    const char* where;  // the same filter by hand
  };
  // The same text gives different rows by instance: on the manager Ada keeps Bob and Cy, on the
  // employee only Ada. The comparison between instances drops Ada alone, since NULL = m.id is not
  // true.
  const std::array cases = {
      Case{"employee~reports_to", "name", "Ada", "m.name = 'Ada'"},
      Case{"al.employee", "name", "Ada", "e.name = 'Ada'"},
      // A filter comparing the two instances' columns.
      Case{"al.employee", "reports_to", "= employee~reports_to.id", "e.reports_to = m.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.filter);
    // Filters are stored by sheet id, so each case asks for a sheet of its own; otherwise one
    // case's filter would narrow the next.
    std::string s = employeesWithManagers();
    sortBy(s, "al.employee", "id", /*ascending=*/true);
    auto fields = pref(s, c.table, c.col);
    fields.push_back({"filter", c.filter});
    auto r = server().post("/set-column-prefs", fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(gridRows(r.body), queryRows(std::string(kEmployeesAndManagers) + " WHERE " + c.where +
                                          " ORDER BY e.id"))
        << r.body;
    EXPECT_EQ(scalar("SELECT filter FROM gridmeta.column_prefs WHERE sheet_id = $1::int AND "
                     "tablename = $2 AND columnname = $3",
                     {s, c.table, c.col}),
              c.filter);
  }
}

// Each request carries the keys of two instances, and the write must pick the one that belongs to
// table_name. In the first case the row is Bob with manager Ada: the key of employee~reports_to is
// 1, so Ada is renamed. Taking the base key 2 would rename Bob, which the untouched query would
// catch.
TEST(Aliases, EditsChangeTheRowOfTheirOwnInstance) {
  struct Case {
    const char* name;
    std::string sheet;
    Fields fields;      // besides sheet_id and row
    const char* check;  // SQL reading the edited value back
    const char* want;
    const char* untouched;  // SQL that must still read `kept`
    const char* kept;
  };
  // The edits stay in the database. The tests further down look for Bob, French and English, which
  // no edit here changes.
  const std::array cases = {
      Case{"the manager instance updates the manager's row",
           employeesWithManagers(),
           {{"table_name", "employee~reports_to"},
            {"col_name", "name"},
            {"value", "Ada L."},
            {"pk-employee~reports_to id", "1"},
            {"pk-al.employee id", "2"}},
           "SELECT name FROM al.employee WHERE id = 1",
           "Ada L.",
           "SELECT name FROM al.employee WHERE id = 2",
           "Bob"},
      Case{"the base instance updates the employee's row",
           employeesWithManagers(),
           {{"table_name", "al.employee"},
            {"col_name", "name"},
            {"value", "Dina"},
            {"pk-al.employee id", "4"},
            {"pk-employee~reports_to id", "2"}},
           "SELECT name FROM al.employee WHERE id = 4",
           "Dina",
           "SELECT name FROM al.employee WHERE id = 2",
           "Bob"},
      Case{"the original language instance updates that language",
           filmsWithLanguages(),
           {{"table_name", "language~original_language_id"},
            {"col_name", "name"},
            {"value", "Italiano"},
            {"pk-language~original_language_id id", "3"},
            {"pk-al.language id", "1"}},
           "SELECT name FROM al.language WHERE id = 3",
           "Italiano",
           "SELECT name FROM al.language WHERE id = 1",
           "English"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = c.fields;
    fields.push_back({"sheet_id", c.sheet});
    fields.push_back({"row", "0"});
    auto r = server().post("/set-cell", fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(contains(r.body, "is-danger")) << r.body;
    EXPECT_EQ(scalar(c.check), c.want);
    EXPECT_EQ(scalar(c.untouched), c.kept);
  }
}

TEST(Aliases, NewRowsFillEachInstance) {
  std::string sheet = employeesWithManagers();
  // The form opened from a manager's key cell shows that manager's values.
  auto form = server().get("/new-row", {{"sheet_id", sheet},
                                        {"table_name", "employee~reports_to"},
                                        {"pk-employee~reports_to id", "2"}});
  ASSERT_EQ(form.status, 200) << form.body;
  // Key 2 picks Bob as the manager, so the form asks for the new employee's name but shows the
  // manager's as text with no input.
  EXPECT_TRUE(contains(form.body, R"(name="column-al.employee name")")) << form.body;
  EXPECT_FALSE(contains(form.body, R"(name="column-employee~reports_to name")")) << form.body;
  EXPECT_TRUE(contains(form.body, "<span>Bob</span>")) << form.body;

  struct Case {
    const char* name;
    Fields fields;
    const char* check;  // SQL over the new rows
    const char* want;
  };
  // An instance given by column- fields is inserted as a new row; one given by a pk- field is
  // linked as it stands. Max must get an id first, so that Eve's reports_to can hold it. For Fay
  // no manager is created and reports_to becomes 2, Bob's id.
  const std::array cases = {
      Case{"an employee and a new manager: the manager first, the employee pointing at it",
           {{"column-al.employee name", "Eve"}, {"column-employee~reports_to name", "Max"}},
           "SELECT m.name FROM al.employee e JOIN al.employee m ON e.reports_to = m.id "
           "WHERE e.name = 'Eve'",
           "Max"},
      Case{"an employee under the manager the form was opened from",
           {{"column-al.employee name", "Fay"}, {"pk-employee~reports_to id", "2"}},
           "SELECT reports_to::text FROM al.employee WHERE name = 'Fay'",
           "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = c.fields;
    fields.push_back({"sheet_id", sheet});
    auto r = server().post("/add-row", fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(scalar(c.check), c.want);
  }

  // Two keys to one table: a film with both its languages new.
  std::string films = filmsWithLanguages();
  // The plain al.language field belongs to language_id and the ~ name to original_language_id, so
  // Spanish/Arabic comes out in this order only if neither value went to the other key. The inner
  // joins also need both keys filled, or no row is found.
  auto r = server().post("/add-row", {{"sheet_id", films},
                                      {"column-al.film title", "Babel"},
                                      {"column-al.language name", "Spanish"},
                                      {"column-language~original_language_id name", "Arabic"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT l.name || '/' || o.name FROM al.film f JOIN al.language l ON "
                   "f.language_id = l.id JOIN al.language o ON f.original_language_id = o.id "
                   "WHERE f.title = 'Babel'"),
            "Spanish/Arabic");
}

// A sheet saved before a table could appear twice holds the table's plain
// name twice; its page and writes use the instance names all the same.
TEST(Aliases, SheetStoredWithPlainNamesLoadsAndWrites) {
  std::string sheet = employeesWithManagers();
  column(
      "UPDATE gridmeta.sheets SET tablenames = ARRAY['al.employee', 'al.employee'] "
      "WHERE id = " +
      sheet);
  EXPECT_TRUE(contains(grid(sheet), "al.employee via reports_to"));
  // No manager key is passed this time, so the form offers inputs for the manager's columns too,
  // under the instance name.
  auto form = server().get("/new-row", {{"sheet_id", sheet}, {"table_name", "al.employee"}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_TRUE(contains(form.body, R"(name="column-employee~reports_to name")")) << form.body;

  // Set again so that the write starts from the plain names too, whatever the two requests above
  // left stored.
  column(
      "UPDATE gridmeta.sheets SET tablenames = ARRAY['al.employee', 'al.employee'] "
      "WHERE id = " +
      sheet);
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"column-al.employee name", "Gus"},
                                      {"column-employee~reports_to name", "Hal"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT m.name FROM al.employee e JOIN al.employee m ON e.reports_to = m.id "
                   "WHERE e.name = 'Gus'"),
            "Hal");
}

TEST(Aliases, FormulasReachTheSecondInstance) {
  std::string sheet = filmsWithLanguages();
  sortBy(sheet, "al.film", "id", /*ascending=*/true);
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  std::string colId =
      *scalar("SELECT id::text FROM gridmeta.sheetcols WHERE sheet_id = $1::int", {sheet});
  struct Case {
    std::string formula;
    std::string want;  // the cell's value
  };
  // Pushed-down windows are not ordered by the sheet's sort: they cover
  // every row here, and the wanted values are read over every row too.
  const std::array cases = {
      // Row 1 is Amelie, French in the original.
      Case{"=language~original_language_id.name1", "French"},
      Case{"=language~original_language_id.id1", "2"},
      // A bare name is the first instance's: Amelie is shown in English.
      Case{"=name1", "English"},
      Case{"=al.language.name1", "English"},
      Case{"=SUM(language~original_language_id.id1:language~original_language_id.id1000)",
           *scalar("SELECT sum(original_language_id)::text FROM al.film")},
      Case{"=COUNTIF(language~original_language_id.name1:language~original_language_id.name1000, "
           "\"French\")",
           *scalar("SELECT count(*)::text FROM al.film f JOIN al.language o ON "
                   "f.original_language_id = o.id WHERE o.name = 'French'")},
      Case{"=SUM(id1:id1000)", *scalar("SELECT sum(id)::text FROM al.film")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto r =
        server().post("/set-extra-cell",
                      {{"sheet_id", sheet}, {"col_id", colId}, {"j", "0"}, {"formula", c.formula}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The closing tag is part of the search, so a wanted 2 does not match a cell that holds 25.
    EXPECT_TRUE(contains(r.body, "<span class=\"extra-cell-value\">" + c.want + "</span>"))
        << r.body;
  }
}

}  // namespace
