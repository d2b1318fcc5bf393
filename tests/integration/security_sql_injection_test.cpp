// SQL injection: classic payloads in every field that reaches SQL. A value
// must arrive as data (stored exactly as sent, changing only the row it was
// meant for); a name must be quoted or refused; a canary table that no
// route touches survives with its rows.
#include <gtest/gtest.h>

#include "support/dbstate.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// Sends SQL fragments through the routes of a running server and checks in the database what they
// did. All tests but the last run through this list; they either read the stored value back, or
// compare snapshots taken before and after a request to see which tables changed. The fixture
// keeps one server and two sheets for the whole suite, so columns, rows and settings made by one
// test are still there for the next. After each test TearDown checks that the canary rows are
// intact and the server still runs.
const std::vector<std::string>& payloads() {
  // The payloads aim at different places a value could be pasted into: inside a single-quoted
  // literal, a double-quoted name, a bracket, a dollar-quoted string or a comment. "$1", "$2" and
  // ":name" look like placeholders and must not be taken for them. The list is static, so the
  // returned reference stays valid.
  static const std::vector<std::string> p = {
      "'; DROP TABLE public.canary; --",
      "\" OR 1=1 --",
      "1); DELETE FROM public.canary; --",
      "1 OR 1=1",
      "' OR '1'='1",
      "$1",
      "$2",
      ":name",
      ":value::text",
      "\\",
      "\\'; DELETE FROM public.canary; --",
      "$$; DROP TABLE public.canary; $$",
      "E'\\x27'; DROP TABLE public.canary; --",
      "\xe2\x80\x98; DROP TABLE public.canary; --\xe2\x80\x99",
      "\xca\xbc; DROP TABLE public.canary; --",
      "*/ DROP TABLE public.canary; /*",
      "x\"; DROP TABLE public.canary; --",
  };
  return p;
}

// Tests that meet a 501 leave that route out, so the suite can run while a route is still to be
// written.
class SqlInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    createCanary();
    server_ = new Server();
    customers_ = server_->createSheet("test.customers");
    orders_ = server_->createSheet("test.orders");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs after every test, also after one that stopped at a failed ASSERT or was skipped.
  void TearDown() override {
    // Joins the whole table into one ordered string, so a deleted, added or edited row all show in
    // a single comparison.
    EXPECT_EQ(*scalar("SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM public.canary"),
              "1:alpha,2:beta,3:gamma");
    // Catches a payload that ended the server process, which the database checks would not show.
    EXPECT_TRUE(server_->running());
  }

  static std::string id(int64_t sheet) { return std::to_string(sheet); }
  static bool implemented(const Reply& r) { return r.status != 501; }

  // Set once in SetUpTestSuite. Most value and name tests work on the customers sheet, the filter
  // and formula tests on the orders sheet.
  static Server* server_;
  static int64_t customers_, orders_;
};

Server* SqlInjection::server_ = nullptr;
int64_t SqlInjection::customers_ = 0;
int64_t SqlInjection::orders_ = 0;

// Values that are stored: each must come back from the database exactly as
// sent, and only the intended row may change.
TEST_F(SqlInjection, StoredValuesArriveAsData) {
  // Creates extra column 0, which the column name and extra cell targets below write to and read
  // back with i = 0.
  server_->post("/add-column", {{"sheet_id", id(customers_)}});
  struct Target {
    std::string what;
    std::function<Reply(const std::string&)> send;
    std::string read;   // SQL reading the stored value back
    std::string table;  // the only watched table allowed to change
  };
  std::vector<Target> targets = {
      {"cell value",
       [&](const std::string& p) {
         // The "pk-" field picks the customer with id 3, the row that the query below reads back.
         return server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                            {"table_name", "test.customers"},
                                            {"col_name", "name"},
                                            {"value", p},
                                            {"row", "2"},
                                            {"pk-test.customers id", "3"}});
       },
       "SELECT name FROM test.customers WHERE id = 3", "test.customers"},
      {"sheet name",
       [&](const std::string& p) {
         return server_->post("/set-name", {{"sheet_id", id(customers_)}, {"name", p}});
       },
       "SELECT name FROM gridmeta.sheets WHERE id = " + id(customers_), "gridmeta.sheets"},
      {"extra column name",
       [&](const std::string& p) {
         return server_->post("/rename-column",
                              {{"sheet_id", id(customers_)}, {"col_index", "0"}, {"col_name", p}});
       },
       "SELECT colname FROM gridmeta.sheetcols WHERE sheet_id = " + id(customers_) + " AND i = 0",
       "gridmeta.sheetcols"},
      {"extra cell",
       [&](const std::string& p) {
         // Column 0 and row 1 here must match the i = 0 and j = 1 of the query that reads the
         // cell.
         return server_->post(
             "/set-extra-cell",
             {{"sheet_id", id(customers_)}, {"i", "0"}, {"j", "1"}, {"formula", p}});
       },
       "SELECT c.formula FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols s ON s.id = "
       "c.sheetcol_id WHERE s.sheet_id = " +
           id(customers_) + " AND s.i = 0 AND c.j = 1",
       "gridmeta.sheetcells"},
      {"filter",
       [&](const std::string& p) {
         // A filter is stored as typed even when it makes no valid condition; what it selects is
         // tested in FiltersCannotWiderTheSelection.
         return server_->post("/set-column-prefs", {{"sheet_id", id(orders_)},
                                                    {"table_name", "test.orders"},
                                                    {"col_name", "status"},
                                                    {"filter", p}});
       },
       "SELECT filter FROM gridmeta.column_prefs WHERE sheet_id = " + id(orders_) +
           " AND columnname = 'status'",
       "gridmeta.column_prefs"},
      {"preference column name",
       [&](const std::string& p) {
         // The read query looks for this very name and joins the matches. For the payload "$2" one
         // row gives "$2", two rows would give "$2$2" and none gives NULL, so only exactly one
         // stored row passes.
         return server_->post("/set-column-prefs", {{"sheet_id", id(orders_)},
                                                    {"table_name", "test.orders"},
                                                    {"col_name", p},
                                                    {"hide", "true"}});
       },
       "SELECT string_agg(columnname, '') FROM gridmeta.column_prefs WHERE sheet_id = " +
           id(orders_) + " AND columnname = $1",
       "gridmeta.column_prefs"},
  };
  for (auto& t : targets) {
    for (auto& p : payloads()) {
      auto before = snapshot();
      auto r = t.send(p);
      std::string where = t.what + " <- " + printable(p) + ": " + std::to_string(r.status) + " " +
                          printable(r.body, 200);
      ASSERT_NE(r.status, 0) << where;
      // Leaves only this target; the ones after it still run.
      if (!implemented(r)) break;
      // Refusing is not enough here: these fields take free text, so each payload must be
      // accepted.
      ASSERT_LT(r.status, 300) << where;
      // The payload is bound only if the query has a placeholder, because PostgreSQL rejects a
      // parameter the statement does not use.
      auto stored = t.read.find("$1") != std::string::npos ? scalar(t.read, {p}) : scalar(t.read);
      EXPECT_EQ(stored.value_or("<NULL>"), p) << where;
      for (auto& table : changed(before, snapshot())) {
        EXPECT_EQ(table, t.table) << where;
      }
    }
  }
}

// New rows: typed values are parameters, stored verbatim, one row each.
TEST_F(SqlInjection, NewRowValuesArriveAsData) {
  for (auto& p : payloads()) {
    auto count = *scalar("SELECT count(*)::text FROM test.customers");
    // Counts by exact match with the payload as a parameter, so a value stored cut or altered is
    // not counted.
    auto named = [&] {
      return std::stoi(*scalar("SELECT count(*)::text FROM test.customers WHERE name = $1", {p}));
    };
    // Need not be 0: the first test leaves the last payload as the name of customer 3. For that
    // payload the count goes from 1 to 2, which is why the checks compare with the count before.
    int before = named();
    auto r = server_->post("/add-row",
                           {{"sheet_id", id(customers_)}, {"column-test.customers name", p}});
    if (!implemented(r)) GTEST_SKIP() << "/add-row not implemented yet";
    ASSERT_EQ(r.status, 200) << printable(p) << ": " << printable(r.body, 200);
    EXPECT_EQ(named(), before + 1) << printable(p);
    // Together with the check above: one row more in all, and that row has the payload as its
    // name. A payload that added or removed further rows would show here.
    EXPECT_EQ(std::stoi(*scalar("SELECT count(*)::text FROM test.customers")), std::stoi(count) + 1)
        << printable(p);
  }
}

// Key values pick the row; a payload must not widen the update to others.
TEST_F(SqlInjection, KeyValuesNeverWidenAnUpdate) {
  for (auto& p : payloads()) {
    auto before = snapshot();
    // The payload stands where the id belongs. Pasted into the condition, "1 OR 1=1" would rename
    // every customer; as a value it matches no id.
    auto r = server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                         {"table_name", "test.customers"},
                                         {"col_name", "name"},
                                         {"value", "PWNED"},
                                         {"row", "0"},
                                         {"pk-test.customers id", p}});
    if (!implemented(r)) GTEST_SKIP() << "/set-cell not implemented yet";
    // Any answer will do, an error or a plain page, because what counts is the state of the
    // database.
    EXPECT_NE(r.status, 0) << printable(p);
    EXPECT_EQ(*scalar("SELECT count(*)::text FROM test.customers WHERE name = 'PWNED'"), "0")
        << printable(p);
    // Also catches a write to another watched table, which the count of renamed customers would
    // miss.
    EXPECT_TRUE(changed(before, snapshot()).empty()) << printable(p);
  }
}

// Names: tables, columns, join keys and the names inside prefixed fields
// are quoted or refused; nothing but the intended write happens.
TEST_F(SqlInjection, NamesAreQuotedOrRefused) {
  struct Probe {
    std::string what;
    std::function<Reply(const std::string&)> send;
    // Tables this probe may write to; an empty set means that nothing may change.
    std::set<std::string> mayChange;
  };
  std::vector<Probe> probes = {
      {"set-cell table_name",
       [&](const std::string& p) {
         // The payload is both the table name and the table part of the key field, so the two
         // agree and the request is not turned away merely because they differ.
         return server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                            {"table_name", p},
                                            {"col_name", "name"},
                                            {"value", "v"},
                                            {"row", "0"},
                                            {"pk-" + p + " id", "1"}});
       },
       {}},
      {"set-cell col_name",
       [&](const std::string& p) {
         return server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                            {"table_name", "test.customers"},
                                            {"col_name", p},
                                            {"value", "v"},
                                            {"row", "0"},
                                            {"pk-test.customers id", "1"}});
       },
       {}},
      {"pk- column name",
       [&](const std::string& p) {
         // Here the table is real and only the column part after the space is the payload.
         return server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                            {"table_name", "test.customers"},
                                            {"col_name", "name"},
                                            {"value", "v"},
                                            {"row", "0"},
                                            {"pk-test.customers " + p, "1"}});
       },
       {}},
      {"column- column name",
       [&](const std::string& p) {
         return server_->post("/add-row",
                              {{"sheet_id", id(customers_)}, {"column-test.customers " + p, "v"}});
       },
       {}},
      {"column- table name",
       [&](const std::string& p) {
         return server_->post("/add-row",
                              {{"sheet_id", id(customers_)}, {"column-" + p + " name", "v"}});
       },
       {}},
      {"new-row table_name",
       [&](const std::string& p) {
         // The same pairing as in the first probe: table name and key field carry the same
         // payload.
         return server_->post(
             "/new-row",
             {{"sheet_id", id(customers_)}, {"table_name", p}, {"pk-" + p + " id", "1"}});
       },
       {}},
      {"table table_name",
       [&](const std::string& p) {
         // With a real table this request would switch the sheet to it, so an accepted payload
         // would show as a changed sheet.
         return server_->post("/table", {{"sheet_id", id(customers_)}, {"table_name", p}});
       },
       {}},
      {"modal table_name",
       [&](const std::string& p) {
         // A known table name makes this request create a sheet; a payload must not leave one
         // behind.
         return server_->post("/modal", {{"table_name", p}});
       },
       {}},
      {"fkey value",
       [&](const std::string& p) {
         // The value is normally the oid of a constraint, so none of the payloads names one.
         return server_->post("/modal", {{"sheet_id", id(orders_)}, {"fkey-0", p}});
       },
       {}},
      {"fkey position",
       [&](const std::string& p) {
         // The payload takes the place of the number that gives the key's position in the list.
         return server_->post("/modal", {{"sheet_id", id(orders_)}, {"fkey-" + p, "1"}});
       },
       {}},
      {"prefs table_name",
       [&](const std::string& p) {
         // This is the one probe that may write: a preference can be stored under an unknown table
         // name, as long as the name stays data.
         return server_->post("/set-column-prefs", {{"sheet_id", id(orders_)},
                                                    {"table_name", p},
                                                    {"col_name", "status"},
                                                    {"sorton", "true"}});
       },
       {"gridmeta.column_prefs"}},
  };
  for (auto& probe : probes) {
    for (auto& p : payloads()) {
      auto before = snapshot();
      auto r = probe.send(p);
      std::string where = probe.what + " <- " + printable(p) + ": " + std::to_string(r.status);
      // No check for 501 is needed, as a route that is not implemented changes nothing and passes.
      EXPECT_NE(r.status, 0) << where;
      for (auto& table : changed(before, snapshot())) {
        EXPECT_TRUE(probe.mayChange.count(table)) << table << " changed: " << where;
      }
    }
  }
}

// Filters: whatever follows the operator is one constant or one quoted
// name, so a payload can never add a condition that widens the filter. The
// forms cover every way a value is read: bare, quoted with doubled quotes,
// in a list, after a keyword in any case.
TEST_F(SqlInjection, FiltersCannotWidenTheSelection) {
  for (auto& p : payloads()) {
    // Ten forms for each payload. With "1 OR 1=1" the first is "= 1 OR 1=1", which must be
    // compared as one odd status and not as a condition that is true for each order. The second
    // and third carry their own OR, so they would widen the filter whatever the payload is.
    for (auto& filter :
         {"= " + p, "='nomatch' OR 1=1 --" + p, "LIKE '%' OR " + p, "=" + p, p, "'x''" + p + "'",
          "in ('nomatch', " + p + ")", "iLike " + p + " ", "= (" + p + ")", "is null " + p}) {
      auto r = server_->post("/set-column-prefs", {{"sheet_id", id(orders_)},
                                                   {"table_name", "test.orders"},
                                                   {"col_name", "status"},
                                                   {"filter", filter}});
      if (!implemented(r)) GTEST_SKIP() << "/set-column-prefs not implemented yet";
      // Even a filter that makes no sense must give a page, because the check below needs the rows
      // shown.
      ASSERT_EQ(r.status, 200) << printable(filter) << ": " << printable(r.body, 200);
      // No order has such a status: a filter that matched them all was widened.
      EXPECT_EQ(r.body.find("delivered"), std::string::npos) << printable(filter);
    }
  }
  // Removes the last filter tried, which would otherwise stay on the orders sheet that the formula
  // test uses next.
  server_->post("/clear-filters", {{"sheet_id", id(orders_)}});
}

// Formulas over database columns become pushed-down aggregates with the
// condition as a filter; a payload in the condition must stay a value.
TEST_F(SqlInjection, FormulaConditionsStayValues) {
  // Adds an extra column to the orders sheet, so that the formulas have cell 0, 0 to go into.
  server_->post("/add-column", {{"sheet_id", id(orders_)}});
  for (auto& p : payloads()) {
    std::string quoted;
    // Doubles each double quote, the way a formula writes one inside a string: the payload
    // starting with \" OR becomes \"\" OR. Otherwise it would end the string early and never reach
    // the condition whole.
    for (char c : p) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
    // The payload comes in single quotes, bare after "=", after a complete LIKE condition, and
    // last outside any string, right behind a cell range.
    for (auto& formula : {"=COUNTIF(status1:status12, \"='" + quoted + "'\")",
                          "=COUNTIF(status1:status12, \"=" + quoted + "\")",
                          "=SUMIF(status1:status12, \"LIKE '%'" + quoted + "\", total1:total12)",
                          "=SUM(total1:total12" + quoted + ")"}) {
      auto r =
          server_->post("/set-extra-cell",
                        {{"sheet_id", id(orders_)}, {"i", "0"}, {"j", "0"}, {"formula", formula}});
      // A refused condition stops the request (database error) or is shown.
      EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 500)
          << printable(formula) << ": " << r.status;
      // Looks only at formulas that begin with =COUNTIF, since the sums do not return a number of
      // orders.
      if (r.status == 200 && formula.rfind("=COUNTIF", 0) == 0) {
        // A count of all 12 orders would mean the condition was widened.
        EXPECT_EQ(r.body.find(">12<"), std::string::npos) << printable(formula) << r.body;
      }
    }
  }
}

// A NUL byte cannot be passed to the database; it must never cut a value
// short silently.
TEST_F(SqlInjection, NulBytesAreNotTruncated) {
  // The length is given because a string made from the literal alone would stop at the NUL and
  // hold just "abc", the very result the checks below rule out.
  std::string p("abc\0'; DROP TABLE public.canary; --", 36);
  auto r = server_->post("/set-name", {{"sheet_id", id(customers_)}, {"name", p}});
  EXPECT_NE(r.status, 0);
  // The answer may be an error or not; the only outcome ruled out is a name cut at the NUL. A
  // sheet without a name counts as "" and passes.
  EXPECT_NE(scalar("SELECT name FROM gridmeta.sheets WHERE id = " + id(customers_)).value_or(""),
            "abc");
  // The same through an update of a user table, on customer 4, which the tests above do not
  // rename.
  r = server_->post("/set-cell", {{"sheet_id", id(customers_)},
                                  {"table_name", "test.customers"},
                                  {"col_name", "name"},
                                  {"value", p},
                                  {"row", "0"},
                                  {"pk-test.customers id", "4"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(scalar("SELECT name FROM test.customers WHERE id = 4").value_or(""), "abc");
}

}  // namespace
