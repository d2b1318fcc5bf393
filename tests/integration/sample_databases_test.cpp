// The shapes of two well-known sample databases, used through HTTP as a
// person would: pagila's (a film's language and original language, rentals
// through inventory to films, addresses to cities to countries, staff and
// stores that reference each other, payments partitioned by month, a view
// and a materialized view) and chinook's (employees reporting to employees,
// invoices to customers to their support employee, names with capitals and
// blanks, in a schema of their own), plus a composite key and a table
// without a key.
//
// Every table is opened and joined along every key the dialog offers, two
// joins deep, and each grid is compared with a statement written from the
// catalog alone; chains that start from a table's second and third
// instances are then sorted, filtered, edited, extended and exported.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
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
using testing_support::sorted;

namespace {

void createFixtures() {
  column(
      "CREATE TABLE country (country_id serial PRIMARY KEY, country text NOT NULL);"
      "CREATE TABLE city (city_id serial PRIMARY KEY, city text NOT NULL,"
      "  country_id int NOT NULL REFERENCES country);"
      "CREATE TABLE address (address_id serial PRIMARY KEY, address text NOT NULL,"
      "  city_id int NOT NULL REFERENCES city);"
      // Languages have a home country here, so that a chain can go on from
      // a film's original language.
      "CREATE TABLE language (language_id serial PRIMARY KEY, name text NOT NULL,"
      "  country_id int REFERENCES country);"
      "CREATE TABLE film (film_id serial PRIMARY KEY, title text NOT NULL,"
      "  language_id int NOT NULL REFERENCES language,"
      "  original_language_id int REFERENCES language);"
      "CREATE TABLE store (store_id serial PRIMARY KEY, manager_staff_id int,"
      "  address_id int NOT NULL REFERENCES address);"
      "CREATE TABLE staff (staff_id serial PRIMARY KEY, first_name text NOT NULL,"
      "  address_id int NOT NULL REFERENCES address, store_id int NOT NULL REFERENCES store);"
      "ALTER TABLE store ADD FOREIGN KEY (manager_staff_id) REFERENCES staff;"
      "CREATE TABLE customer (customer_id serial PRIMARY KEY,"
      "  store_id int NOT NULL REFERENCES store, first_name text NOT NULL,"
      "  address_id int NOT NULL REFERENCES address);"
      "CREATE TABLE inventory (inventory_id serial PRIMARY KEY,"
      "  film_id int NOT NULL REFERENCES film, store_id int NOT NULL REFERENCES store);"
      "CREATE TABLE rental (rental_id serial PRIMARY KEY, rental_date date NOT NULL,"
      "  inventory_id int NOT NULL REFERENCES inventory,"
      "  customer_id int NOT NULL REFERENCES customer, staff_id int NOT NULL REFERENCES staff);"
      "CREATE TABLE payment (payment_id serial, customer_id int NOT NULL REFERENCES customer,"
      "  staff_id int NOT NULL REFERENCES staff, rental_id int REFERENCES rental,"
      "  amount numeric(5,2) NOT NULL, payment_date date NOT NULL,"
      "  PRIMARY KEY (payment_date, payment_id)) PARTITION BY RANGE (payment_date);"
      "CREATE TABLE payment_p2022_01 PARTITION OF payment"
      "  FOR VALUES FROM ('2022-01-01') TO ('2022-02-01');"
      "CREATE TABLE payment_p2022_02 PARTITION OF payment"
      "  FOR VALUES FROM ('2022-02-01') TO ('2022-03-01');"
      "CREATE TABLE film_actor (actor_id int, film_id int REFERENCES film,"
      "  PRIMARY KEY (actor_id, film_id));"
      "CREATE TABLE film_actor_note (note_id serial PRIMARY KEY, actor_id int, film_id int,"
      "  note text, FOREIGN KEY (actor_id, film_id) REFERENCES film_actor);"
      "CREATE TABLE audit_log (logged_on date, message text);"
      "INSERT INTO country (country) VALUES ('France'), ('Japan'), ('Italy');"
      "INSERT INTO city (city, country_id) VALUES ('Paris', 1), ('Tokyo', 2), ('Rome', 3);"
      "INSERT INTO address (address, city_id) VALUES ('1 Rue', 1), ('2 Dori', 2),"
      "  ('3 Via', 3), ('4 Rue', 1);"
      "INSERT INTO language (name, country_id) VALUES ('English', NULL), ('French', 1),"
      "  ('Japanese', 2);"
      "INSERT INTO film (title, language_id, original_language_id) VALUES"
      "  ('Amelie', 1, 2), ('Ran', 1, 3), ('Alien', 1, NULL);"
      "INSERT INTO store (address_id) VALUES (1), (2);"
      "INSERT INTO staff (first_name, address_id, store_id) VALUES ('Mike', 3, 1), ('Jon', 4, 2);"
      "UPDATE store SET manager_staff_id = store_id;"
      "INSERT INTO customer (store_id, first_name, address_id) VALUES (1, 'Mary', 2),"
      "  (2, 'Pat', 4);"
      "INSERT INTO inventory (film_id, store_id) VALUES (1, 1), (2, 1), (3, 2);"
      "INSERT INTO rental (rental_date, inventory_id, customer_id, staff_id) VALUES"
      "  ('2022-01-05', 1, 1, 1), ('2022-02-10', 3, 2, 2);"
      "INSERT INTO payment (customer_id, staff_id, rental_id, amount, payment_date) VALUES"
      "  (1, 1, 1, 2.99, '2022-01-05'), (2, 2, 2, 4.99, '2022-02-10');"
      "INSERT INTO film_actor VALUES (1, 1), (2, 1);"
      "INSERT INTO film_actor_note (actor_id, film_id, note) VALUES (1, 1, 'lead');"
      "INSERT INTO audit_log VALUES ('2022-01-01', 'start');"
      "CREATE VIEW film_list AS SELECT f.film_id AS fid, f.title, l.name AS language"
      "  FROM film f JOIN language l USING (language_id);"
      "CREATE MATERIALIZED VIEW sales_by_store AS SELECT i.store_id, count(*) AS rentals"
      "  FROM rental r JOIN inventory i USING (inventory_id) GROUP BY i.store_id;"
      "CREATE SCHEMA chinook;"
      "CREATE TABLE chinook.\"Employee\" (\"EmployeeId\" serial PRIMARY KEY,"
      "  \"LastName\" text NOT NULL, \"FirstName\" text,"
      "  \"ReportsTo\" int REFERENCES chinook.\"Employee\");"
      "CREATE TABLE chinook.\"Customer\" (\"CustomerId\" serial PRIMARY KEY, \"FirstName\" text,"
      "  \"SupportRepId\" int REFERENCES chinook.\"Employee\");"
      "CREATE TABLE chinook.\"Invoice\" (\"InvoiceId\" serial PRIMARY KEY,"
      "  \"CustomerId\" int NOT NULL REFERENCES chinook.\"Customer\", \"Billing City\" text,"
      "  \"Total\" numeric(10,2));"
      "INSERT INTO chinook.\"Employee\" (\"LastName\", \"FirstName\", \"ReportsTo\") VALUES"
      "  ('Adams', 'Andrew', NULL), ('Edwards', 'Nancy', 1), ('Peacock', 'Jane', 2),"
      "  ('Park', 'Margaret', 2);"
      "INSERT INTO chinook.\"Customer\" (\"FirstName\", \"SupportRepId\") VALUES ('Luis', 3),"
      "  ('Leonie', 4), ('Frank', NULL);"
      "INSERT INTO chinook.\"Invoice\" (\"CustomerId\", \"Billing City\", \"Total\") VALUES"
      "  (1, 'Sao Paulo', 1.98), (2, 'Stuttgart', 3.96), (1, 'Sao Paulo', 5.94),"
      "  (3, 'Oslo', 0.99);");
}

Server& server() {
  // The server reads the catalog at start-up, so the fixture comes first.
  static bool created = (createFixtures(), true);
  (void)created;
  static Server s(std::vector<std::string>{});
  return s;
}

bool contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// The statement a sheet's grid should equal, written from gridmeta and the
// catalog without any of dbsheet's code: every column of every instance as
// text, a LEFT JOIN per join from the instance it names.
std::string referenceQuery(const std::string& sheet) {
  std::string base = *scalar(
      "SELECT format('%I.%I', schemaname, tablename)::regclass::oid::text FROM gridmeta.sheets "
      "WHERE id = $1::int",
      {sheet});
  auto oids = column(
      "SELECT o::text FROM gridmeta.sheets, unnest(joinoids) WITH ORDINALITY AS u(o, n) "
      "WHERE id = $1::int ORDER BY n",
      {sheet});
  auto froms = column(
      "SELECT f::text FROM gridmeta.sheets, unnest(joinfrom) WITH ORDINALITY AS u(f, n) "
      "WHERE id = $1::int ORDER BY n",
      {sheet});
  std::vector<std::string> tables = {base};  // relation oid of each position
  std::string from = "FROM " + *scalar("SELECT $1::oid::regclass::text", {base}) + " t0";
  for (size_t i = 0; i < oids.size(); ++i) {
    size_t start = std::stoul(*froms.at(i));
    std::string key = *oids[i];
    auto q = [&](const std::string& sql) { return *scalar(sql, {key}); };
    std::string source = q("SELECT conrelid::text FROM pg_constraint WHERE oid = $1::oid");
    std::string target = q("SELECT confrelid::text FROM pg_constraint WHERE oid = $1::oid");
    auto cols = [&](const char* keyCol, const char* relCol) {
      return column(std::string("SELECT quote_ident(a.attname) FROM pg_constraint c CROSS JOIN ") +
                        "LATERAL unnest(c." + keyCol + ") WITH ORDINALITY AS k(num, n) " +
                        "JOIN pg_attribute a ON " + "a.attrelid = c." + relCol +
                        " AND a.attnum = k.num " + "WHERE c.oid = $1::oid ORDER BY k.n",
                    {key});
    };
    auto sourceCols = cols("conkey", "conrelid");
    auto targetCols = cols("confkey", "confrelid");
    // From the referencing end the key leads to the referenced table (so a
    // key of a table to itself leads to the manager), else back.
    const bool forward = tables[start] == source;
    std::string joined = forward ? target : source;
    std::string me = "t" + std::to_string(i + 1), them = "t" + std::to_string(start);
    from += " LEFT JOIN " + *scalar("SELECT $1::oid::regclass::text", {joined}) + " " + me + " ON ";
    for (size_t c = 0; c < sourceCols.size(); ++c) {
      if (c > 0) from += " AND ";
      from += forward ? them + "." + *sourceCols[c] + " = " + me + "." + *targetCols[c]
                      : them + "." + *targetCols[c] + " = " + me + "." + *sourceCols[c];
    }
    tables.push_back(joined);
  }
  std::string select = "SELECT ";
  bool first = true;
  for (size_t t = 0; t < tables.size(); ++t) {
    for (const auto& name :
         column("SELECT quote_ident(attname) FROM pg_attribute WHERE attrelid = $1::oid AND "
                "attnum > 0 AND NOT attisdropped ORDER BY attnum",
                {tables[t]})) {
      select += (first ? "t" : ", t") + std::to_string(t) + "." + *name + "::text";
      first = false;
    }
  }
  return select + " " + from;
}

// value -> text of the options of the dialog's select `name`.
std::map<std::string, std::string> options(const std::string& dialog, const std::string& name) {
  std::map<std::string, std::string> out;
  auto start = dialog.find("<select name=\"" + name + "\"");
  if (start == std::string::npos) return out;
  std::string select = dialog.substr(start, dialog.find("</select>", start) - start);
  static const std::regex option(R"re(<option value="([^"]+)"(?: selected)?>([^<]*)</option>)re");
  for (std::sregex_iterator it(select.begin(), select.end(), option), last; it != last; ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// The keys the dialog offers for the sheet's next join.
std::map<std::string, std::string> nextJoins(const std::string& sheet, size_t joins) {
  auto r = server().post("/modal", {{"sheet_id", sheet}, {"add_join", ""}});
  EXPECT_EQ(r.status, 200) << r.body;
  return options(r.body, "fkey-" + std::to_string(joins));
}

// Joins the option whose text ends with `text` (exactly one must) as the
// sheet's next join.
void join(const std::string& sheet, size_t joins, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [value, label] : nextJoins(sheet, joins)) {
    if (label.size() >= text.size() &&
        label.compare(label.size() - text.size(), text.size(), text) == 0) {
      found.push_back(value);
    }
  }
  ASSERT_EQ(found.size(), 1u) << text;
  auto r =
      server().post("/modal", {{"sheet_id", sheet}, {"fkey-" + std::to_string(joins), found[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string grid(const std::string& sheet) {
  auto r = server().get("/table", {{"sheet_id", sheet}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

// The grid loads without an error and shows what the reference statement reads.
void expectGridMatchesCatalog(const std::string& sheet) {
  std::string body = grid(sheet);
  EXPECT_FALSE(contains(body, "has-text-danger\">")) << body;
  std::string sql = referenceQuery(sheet);
  EXPECT_EQ(sorted(gridRows(body)), sorted(queryRows(sql))) << sql;
}

std::vector<std::string> tableList() {
  auto r = server().get("/modal");
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> out;
  for (const auto& [value, label] : options(r.body, "table_name")) {
    if (value != "gridmeta.sheets" && value.rfind("gridmeta.", 0) != 0) out.push_back(value);
  }
  return out;
}

TEST(SampleDatabases, TablesListedOnceWithPartitionsHidden) {
  auto tables = tableList();
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "public.payment"), 1);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "public.payment_p2022_01"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "chinook.Invoice"), 1);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "public.film_list"), 1);
}

// Every table, every key it offers, and every key offered after that: each
// grid is the catalog's rows, whichever instance the second key starts from.
TEST(SampleDatabases, EveryOfferedJoinTwoDeepShowsTheRightRows) {
  size_t sheets = 0;
  for (const auto& table : tableList()) {
    SCOPED_TRACE(table);
    std::string sheet = server().sheetWithJoins(table, {});
    expectGridMatchesCatalog(sheet);
    for (const auto& [first, firstLabel] : nextJoins(sheet, 0)) {
      SCOPED_TRACE(firstLabel);
      std::string one = server().sheetWithJoins(table, {first});
      expectGridMatchesCatalog(one);
      ++sheets;
      for (const auto& [second, secondLabel] : nextJoins(one, 1)) {
        SCOPED_TRACE(secondLabel);
        expectGridMatchesCatalog(server().sheetWithJoins(table, {first, second}));
        ++sheets;
      }
    }
  }
  // The fixture offers far more than this; fewer means the dialog lost keys.
  EXPECT_GT(sheets, 60u);
}

Fields pref(const std::string& sheet, const std::string& table, const std::string& col) {
  return {{"sheet_id", sheet}, {"table_name", table}, {"col_name", col}};
}

std::string setPref(const std::string& sheet, const std::string& table, const std::string& col,
                    const Fields& more) {
  Fields fields = pref(sheet, table, col);
  fields.insert(fields.end(), more.begin(), more.end());
  auto r = server().post("/set-column-prefs", fields);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

std::vector<std::string> headers(const std::string& body) {
  static const std::regex th(R"re(<th colspan="\d+">([^<]*)</th>)re");
  std::vector<std::string> out;
  for (std::sregex_iterator m(body.begin(), body.end(), th), end; m != end; ++m) {
    out.push_back((*m)[1]);
  }
  return out;
}

// chinook: employees, their managers, and their managers' managers: one key
// followed twice, the second time from the first join's instance.
std::string managersOfManagers() {
  std::string sheet = server().sheetWithJoins("chinook.Employee", {});
  join(sheet, 0, "chinook.Employee.ReportsTo-&gt;chinook.Employee.EmployeeId");
  join(
      sheet, 1,
      "chinook.Employee via ReportsTo: chinook.Employee.ReportsTo-&gt;chinook.Employee.EmployeeId");
  return sheet;
}

// pagila: each rental's customer and staff member, each with their address,
// city and country; the staff member's are second instances, joined from
// second instances.
std::string rentalsWithPlaces() {
  std::string sheet = server().sheetWithJoins("public.rental", {});
  const std::array chain = {
      "public.rental.customer_id-&gt;public.customer.customer_id",
      "public.customer.address_id-&gt;public.address.address_id",
      "public.address.city_id-&gt;public.city.city_id",
      "public.city.country_id-&gt;public.country.country_id",
      "public.rental.staff_id-&gt;public.staff.staff_id",
      "public.staff: public.staff.address_id-&gt;public.address.address_id",
      "public.address.city_id-&gt;public.city.city_id",
      "public.city.country_id-&gt;public.country.country_id",
  };
  for (size_t i = 0; i < chain.size(); ++i) join(sheet, i, chain[i]);
  return sheet;
}

TEST(SampleDatabases, ChainsFromLaterInstancesLoadUnderTheirOwnNames) {
  struct Case {
    const char* name;
    std::string sheet;
    std::vector<std::string> headers;
    std::vector<std::string> tableNames;  // as stored in gridmeta
  };
  const std::array cases = {
      Case{"a manager's manager",
           managersOfManagers(),
           {"chinook.Employee", "chinook.Employee via chinook.Employee.ReportsTo",
            "chinook.Employee via Employee~ReportsTo.ReportsTo"},
           {"chinook.Employee", "Employee~ReportsTo", "Employee~ReportsTo~ReportsTo"}},
      Case{"a staff member's address, city and country",
           rentalsWithPlaces(),
           {"public.rental", "public.customer", "public.address via public.customer.address_id",
            "public.city via public.address.city_id", "public.country via public.city.country_id",
            "public.staff", "public.address via public.staff.address_id",
            "public.city via address~address_id.city_id",
            "public.country via city~city_id.country_id"},
           {"public.rental", "public.customer", "public.address", "public.city", "public.country",
            "public.staff", "address~address_id", "city~city_id", "country~country_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectGridMatchesCatalog(c.sheet);
    EXPECT_EQ(headers(grid(c.sheet)), c.headers);
    auto stored = column("SELECT unnest(tablenames)::text FROM gridmeta.sheets WHERE id = $1::int",
                         {c.sheet});
    std::vector<std::string> names;
    for (const auto& n : stored) names.push_back(*n);
    EXPECT_EQ(names, c.tableNames);
  }
}

TEST(SampleDatabases, SortFilterAndEditReachTheirOwnInstance) {
  struct Case {
    const char* name;
    std::string sheet;
    std::string table, col, filter;
    std::string reference;  // referenceQuery's aliases: t<position>
    std::string edited;     // the instance, column, key column and key of the edit
    std::string editCol, keyCol, key;
    std::string check;      // SQL reading the edited value back
    std::string untouched;  // SQL that must still read `kept`
    std::string kept;
  };
  const std::array cases = {
      Case{"the manager's manager", managersOfManagers(), "Employee~ReportsTo~ReportsTo",
           "LastName", "Adams", "t2.\"LastName\" = 'Adams'", "Employee~ReportsTo~ReportsTo",
           "LastName", "EmployeeId", "1",
           "SELECT \"LastName\" FROM chinook.\"Employee\" WHERE \"EmployeeId\" = 1",
           "SELECT \"LastName\" FROM chinook.\"Employee\" WHERE \"EmployeeId\" = 2", "Edwards"},
      Case{"the staff member's city", rentalsWithPlaces(), "city~city_id", "city", "Rome",
           "t7.city = 'Rome'", "city~city_id", "city", "city_id", "3",
           "SELECT city FROM city WHERE city_id = 3", "SELECT city FROM city WHERE city_id = 1",
           "Paris"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPref(c.sheet, c.table, c.col, {{"sorton", "true"}, {"ascending", "false"}});
    std::string body = setPref(c.sheet, c.table, c.col, {{"filter", c.filter}});
    EXPECT_FALSE(contains(body, "has-text-danger\">")) << body;
    std::string sql = referenceQuery(c.sheet);
    EXPECT_EQ(sorted(gridRows(body)), sorted(queryRows(sql + " WHERE " + c.reference)));
    EXPECT_FALSE(gridRows(body).empty());

    auto r = server().post("/set-cell", {{"sheet_id", c.sheet},
                                         {"row", "0"},
                                         {"table_name", c.edited},
                                         {"col_name", c.editCol},
                                         {"value", "Edited"},
                                         {"pk-" + c.edited + " " + c.keyCol, c.key}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(contains(r.body, "cell-refusal")) << r.body;
    EXPECT_EQ(scalar(c.check), "Edited");
    EXPECT_EQ(scalar(c.untouched), c.kept);
  }
}

TEST(SampleDatabases, NewRowsFormulasAndExportOverAChainOfInstances) {
  std::string sheet = managersOfManagers();
  // Three new employees, each the manager of the one before.
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"column-chinook.Employee LastName", "Low"},
                                      {"column-Employee~ReportsTo LastName", "Mid"},
                                      {"column-Employee~ReportsTo~ReportsTo LastName", "Top"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(contains(r.body, "has-text-danger\">")) << r.body;
  EXPECT_EQ(scalar("SELECT t.\"LastName\" FROM chinook.\"Employee\" l "
                   "JOIN chinook.\"Employee\" m ON l.\"ReportsTo\" = m.\"EmployeeId\" "
                   "JOIN chinook.\"Employee\" t ON m.\"ReportsTo\" = t.\"EmployeeId\" "
                   "WHERE l.\"LastName\" = 'Low'"),
            "Top");

  setPref(sheet, "chinook.Employee", "EmployeeId", {{"sorton", "true"}, {"ascending", "true"}});
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  std::string colId =
      *scalar("SELECT id::text FROM gridmeta.sheetcols WHERE sheet_id = $1::int", {sheet});
  struct Case {
    std::string formula;
    std::string want;
  };
  // Row 3 is Peacock, whose manager is Edwards, whose manager is employee 1.
  const std::array cases = {
      Case{"=Employee~ReportsTo~ReportsTo.LastName3",
           *scalar("SELECT \"LastName\" FROM chinook.\"Employee\" WHERE \"EmployeeId\" = 1")},
      Case{"=Employee~ReportsTo.LastName3", "Edwards"},
      Case{"=LastName3", "Peacock"},
      Case{"=COUNTA(Employee~ReportsTo~ReportsTo.LastName1:Employee~ReportsTo~ReportsTo."
           "LastName100)",
           *scalar("SELECT count(t.\"LastName\")::text FROM chinook.\"Employee\" l "
                   "JOIN chinook.\"Employee\" m ON l.\"ReportsTo\" = m.\"EmployeeId\" "
                   "JOIN chinook.\"Employee\" t ON m.\"ReportsTo\" = t.\"EmployeeId\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto cell =
        server().post("/set-extra-cell",
                      {{"sheet_id", sheet}, {"col_id", colId}, {"j", "0"}, {"formula", c.formula}});
    ASSERT_EQ(cell.status, 200) << cell.body;
    EXPECT_TRUE(contains(cell.body, "<span class=\"extra-cell-value\">" + c.want + "</span>"))
        << cell.body;
  }

  // The export holds every row of the sheet, each instance's columns in place.
  auto csv = server().get("/export", {{"sheet_id", sheet}});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_TRUE(std::regex_search(csv.body, std::regex("\n[0-9]+,Low,[^\n]*,Mid,[^\n]*,Top,")))
      << csv.body;
  size_t lines = std::count(csv.body.begin(), csv.body.end(), '\n');
  EXPECT_EQ(lines, 1 + std::stoul(*scalar("SELECT count(*)::text FROM chinook.\"Employee\"")))
      << csv.body;
}

// chinook: invoices, their customers, each customer's support employee and
// that employee's manager; "Billing City" has capitals and a blank.
TEST(SampleDatabases, NamesWithCapitalsAndBlanksAcrossAChain) {
  std::string sheet = server().sheetWithJoins("chinook.Invoice", {});
  join(sheet, 0, "chinook.Invoice.CustomerId-&gt;chinook.Customer.CustomerId");
  join(sheet, 1, "chinook.Customer.SupportRepId-&gt;chinook.Employee.EmployeeId");
  join(sheet, 2, "chinook.Employee.ReportsTo-&gt;chinook.Employee.EmployeeId");
  expectGridMatchesCatalog(sheet);

  std::string body = setPref(sheet, "chinook.Invoice", "Billing City", {{"filter", "Stuttgart"}});
  std::string sql = referenceQuery(sheet);
  EXPECT_EQ(sorted(gridRows(body)),
            sorted(queryRows(sql + " WHERE t0.\"Billing City\" = 'Stuttgart'")));
  ASSERT_EQ(gridRows(body).size(), 1u) << body;

  auto r = server().post("/set-cell", {{"sheet_id", sheet},
                                       {"row", "0"},
                                       {"table_name", "chinook.Invoice"},
                                       {"col_name", "Billing City"},
                                       {"value", "Berlin"},
                                       {"pk-chinook.Invoice InvoiceId", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(contains(r.body, "cell-refusal")) << r.body;
  EXPECT_EQ(scalar("SELECT \"Billing City\" FROM chinook.\"Invoice\" WHERE \"InvoiceId\" = 2"),
            "Berlin");

  // A new invoice for a new customer whose support employee is new too,
  // reporting to the manager the form was opened from (employee 1).
  r = server().post("/add-row", {{"sheet_id", sheet},
                                 {"column-chinook.Invoice Billing City", "Lyon"},
                                 {"column-chinook.Invoice Total", "9.99"},
                                 {"column-chinook.Customer FirstName", "Zoe"},
                                 {"column-chinook.Employee LastName", "Rep"},
                                 {"pk-Employee~ReportsTo EmployeeId", "1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT c.\"FirstName\" || '/' || e.\"LastName\" || '/' || e.\"ReportsTo\" "
                   "FROM chinook.\"Invoice\" i "
                   "JOIN chinook.\"Customer\" c ON c.\"CustomerId\" = i.\"CustomerId\" "
                   "JOIN chinook.\"Employee\" e ON e.\"EmployeeId\" = c.\"SupportRepId\" "
                   "WHERE i.\"Billing City\" = 'Lyon'"),
            "Zoe/Rep/1");
}

// A key of two columns, followed from each end, and a new row across it.
TEST(SampleDatabases, CompositeKeyBothWays) {
  for (const auto& [table, label] : std::vector<std::pair<std::string, std::string>>{
           {"public.film_actor_note",
            "public.film_actor_note.actor_id,film_id-&gt;public.film_actor.actor_id,film_id"},
           {"public.film_actor",
            "public.film_actor_note.actor_id,film_id-&gt;public.film_actor.actor_id,film_id"}}) {
    SCOPED_TRACE(table);
    std::string sheet = server().sheetWithJoins(table, {});
    join(sheet, 0, label);
    expectGridMatchesCatalog(sheet);
  }
  std::string sheet = server().sheetWithJoins("public.film_actor_note", {});
  join(sheet, 0, "public.film_actor_note.actor_id,film_id-&gt;public.film_actor.actor_id,film_id");
  auto r = server().post("/add-row", {{"sheet_id", sheet},
                                      {"column-public.film_actor_note note", "cameo"},
                                      {"column-public.film_actor actor_id", "3"},
                                      {"column-public.film_actor film_id", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT actor_id || '/' || film_id FROM film_actor_note WHERE note = 'cameo'"),
            "3/2");
}

// A sheet saved before joins named their start (joinfrom NULL) reads back
// the same instances, and a later change of its joins stores the starts.
TEST(SampleDatabases, SheetSavedWithoutStartsKeepsItsJoins) {
  std::string sheet = server().sheetWithJoins("public.film", {});
  join(sheet, 0, "public.film.language_id-&gt;public.language.language_id");
  join(sheet, 1, "public.film: public.film.original_language_id-&gt;public.language.language_id");
  std::string before = grid(sheet);
  column("UPDATE gridmeta.sheets SET joinfrom = NULL WHERE id = " + sheet);
  EXPECT_EQ(grid(sheet), before);

  join(sheet, 2,
       "public.language via original_language_id: "
       "public.language.country_id-&gt;public.country.country_id");
  EXPECT_EQ(scalar("SELECT joinfrom::text FROM gridmeta.sheets WHERE id = $1::int", {sheet}),
            "{0,0,2}");
  expectGridMatchesCatalog(sheet);
}

}  // namespace
