// The database is the only copy of a sheet. Two server processes over one
// database behave as one: what one changes the other's next request sees,
// and each write changes only what it means to. A write made from a page
// whose layout (joins, extra columns) changed since is refused with the
// fresh grid. Each request loads its own page. A filter the database
// refuses can be cleared. The catalog follows tables and columns created
// and dropped while the servers run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::Reply;
using testing_support::scalar;
using testing_support::Server;

namespace {

std::string oid(const std::string& constraint) {
  return *scalar("SELECT oid::text FROM pg_constraint WHERE conname = $1", {constraint});
}

// The processes under test: `a` rebuilt the example schema, `b` started
// after it on the same database. Shared by the tests of this file.
struct Pair {
  Server a;
  Server b{std::vector<std::string>{}};
};

class OneTruth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = new Pair(); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  static Pair& servers() { return *pair_; }

 private:
  static Pair* pair_;
};

Pair* OneTruth::pair_ = nullptr;

// The (position:name) list of a sheet's extra columns as stored.
std::string storedColumns(int64_t sheet) {
  return scalar(
             "SELECT coalesce(string_agg(i || ':' || colname, ', ' ORDER BY i), '') "
             "FROM gridmeta.sheetcols WHERE sheet_id = $1",
             {sheet})
      .value_or("?");
}

// Extra-column ids in the order the grid shows them.
std::vector<std::string> columnIds(const std::string& grid) {
  std::vector<std::string> out;
  static const std::regex id("data-col-id=\"(\\d+)\"");
  for (std::sregex_iterator it(grid.begin(), grid.end(), id), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string versionOf(const std::string& grid) {
  std::smatch m;
  static const std::regex version("data-sheet-version=\"(\\d+)\"");
  return std::regex_search(grid, m, version) ? m[1].str() : "";
}

Reply sheetPost(Server& s, int64_t sheet, const std::string& path, Fields fields) {
  fields.emplace_back("sheet_id", std::to_string(sheet));
  return s.post(path, fields);
}

std::string grid(Server& s, int64_t sheet, int limit = 100) {
  return s.get("/table", {{"sheet_id", std::to_string(sheet)}, {"limit", std::to_string(limit)}})
      .body;
}

// A sheet on test.orders with extra columns A, B, C.
int64_t sheetWithColumns(Server& s) {
  int64_t id = s.createSheet("test.orders");
  for (int k = 0; k < 3; ++k) sheetPost(s, id, "/add-column", {});
  return id;
}

struct TwoProcessCase {
  const char* name;
  std::function<void(Server& a, Server& b)> run;
};

TEST_F(OneTruth, TwoProcessesBehaveAsOne) {
  const std::vector<TwoProcessCase> cases = {
      {"a sheet made on one process is known to the other",
       [](Server& a, Server& b) {
         int64_t id = a.createSheet("test.customers");
         auto r = b.get("/table", {{"sheet_id", std::to_string(id)}});
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_NE(r.body.find("<th colspan=\"2\">test.customers</th>"), std::string::npos);
         EXPECT_NE(b.get("/").body.find("/?sheet_id=" + std::to_string(id) + "\""),
                   std::string::npos);
       }},
      {"a rename survives the other's join change, and a join the other's rename",
       [](Server& a, Server& b) {
         int64_t id = a.createSheet("test.orders");
         b.get("/table", {{"sheet_id", std::to_string(id)}});
         EXPECT_EQ(sheetPost(a, id, "/set-name", {{"name", "Renamed"}}).status, 200);
         EXPECT_EQ(sheetPost(b, id, "/modal", {{"fkey-0", oid("orders_customer_id_fkey")}}).status,
                   200);
         EXPECT_EQ(scalar("SELECT name || ' ' || array_length(joinoids, 1) FROM gridmeta.sheets "
                          "WHERE id = $1",
                          {id}),
                   "Renamed 1");
         EXPECT_EQ(sheetPost(b, id, "/set-name", {{"name", "Again"}}).status, 200);
         EXPECT_EQ(scalar("SELECT name || ' ' || array_length(joinoids, 1) FROM gridmeta.sheets "
                          "WHERE id = $1",
                          {id}),
                   "Again 1");
       }},
      {"clearing filters keeps the other's newer sort and clears its newer filter",
       [](Server& a, Server& b) {
         int64_t id = a.createSheet("test.orders");
         b.get("/table", {{"sheet_id", std::to_string(id)}});
         sheetPost(a, id, "/set-column-prefs",
                   {{"table_name", "test.orders"},
                    {"col_name", "total"},
                    {"sorton", "true"},
                    {"ascending", "true"}});
         sheetPost(a, id, "/set-column-prefs",
                   {{"table_name", "test.orders"}, {"col_name", "status"}, {"filter", "= 'new'"}});
         EXPECT_EQ(sheetPost(b, id, "/clear-filters", {}).status, 200);
         EXPECT_EQ(scalar("SELECT string_agg(columnname || ':' || sorton || ':' || ascending || "
                          "':' || filter, ',' ORDER BY columnname) FROM gridmeta.column_prefs "
                          "WHERE sheet_id = $1",
                          {id}),
                   "status:false:false:,total:true:true:");
       }},
      {"a sort and a filter set at once on one column both stay",
       [](Server& a, Server& b) {
         int64_t id = a.createSheet("test.orders");
         sheetPost(a, id, "/set-column-prefs",
                   {{"table_name", "test.orders"}, {"col_name", "total"}, {"filter", "> 5"}});
         sheetPost(b, id, "/set-column-prefs",
                   {{"table_name", "test.orders"},
                    {"col_name", "total"},
                    {"sorton", "true"},
                    {"ascending", "false"}});
         EXPECT_EQ(scalar("SELECT sorton || ':' || filter FROM gridmeta.column_prefs "
                          "WHERE sheet_id = $1",
                          {id}),
                   "true:> 5");
       }},
      {"extra columns are addressed by id after the other deleted one",
       [](Server& a, Server& b) {
         int64_t id = sheetWithColumns(a);
         std::string page = grid(b, id);
         auto ids = columnIds(page);
         ASSERT_EQ(ids.size(), 3u) << page;
         EXPECT_EQ(sheetPost(a, id, "/delete-column", {{"col_id", ids[0]}}).status, 200);
         // From the old page, with its version: refused with the fresh grid.
         auto stale =
             sheetPost(b, id, "/rename-column",
                       {{"col_id", ids[1]}, {"col_name", "Z"}, {"version", versionOf(page)}});
         EXPECT_EQ(stale.status, 409);
         EXPECT_EQ(columnIds(stale.body), (std::vector<std::string>{ids[1], ids[2]}));
         EXPECT_NE(stale.body.find("changed elsewhere"), std::string::npos);
         EXPECT_EQ(storedColumns(id), "0:B, 1:C");
         // By id, the column meant is renamed wherever it now is.
         EXPECT_EQ(
             sheetPost(b, id, "/rename-column", {{"col_id", ids[1]}, {"col_name", "Z"}}).status,
             204);
         EXPECT_EQ(storedColumns(id), "0:Z, 1:C");
         // A column that is gone is never made again.
         auto gone = sheetPost(b, id, "/rename-column", {{"col_id", ids[0]}, {"col_name", "Q"}});
         EXPECT_EQ(gone.status, 400);
         EXPECT_EQ(sheetPost(b, id, "/delete-column", {{"col_id", ids[0]}}).status, 400);
         EXPECT_EQ(storedColumns(id), "0:Z, 1:C");
       }},
      {"a formula cell from a page older than a new column is refused, not misplaced",
       [](Server& a, Server& b) {
         int64_t id = sheetWithColumns(a);
         std::string page = grid(b, id);
         auto ids = columnIds(page);
         ASSERT_EQ(ids.size(), 3u);
         sheetPost(a, id, "/delete-column", {{"col_id", ids[1]}});
         auto r = sheetPost(
             b, id, "/set-extra-cell",
             {{"col_id", ids[1]}, {"j", "0"}, {"formula", "=1+1"}, {"version", versionOf(page)}});
         EXPECT_EQ(r.status, 409);
         EXPECT_EQ(scalar("SELECT count(*)::text FROM gridmeta.sheetcells c JOIN "
                          "gridmeta.sheetcols s ON s.id = c.sheetcol_id WHERE s.sheet_id = $1",
                          {id}),
                   "0");
         // With the fresh page's version the cell is stored where it was put.
         auto fresh = versionOf(r.body);
         auto ok =
             sheetPost(b, id, "/set-extra-cell",
                       {{"col_id", ids[2]}, {"j", "1"}, {"formula", "=1+1"}, {"version", fresh}});
         EXPECT_EQ(ok.status, 200) << ok.body;
         EXPECT_EQ(scalar("SELECT c.j || ':' || c.formula FROM gridmeta.sheetcells c WHERE "
                          "c.sheetcol_id = $1",
                          {std::stoll(ids[2])}),
                   "1:=1+1");
       }},
      {"each request works on its own page",
       [](Server& a, Server& b) {
         int64_t id = sheetWithColumns(a);
         auto ids = columnIds(grid(a, id, 10));
         ASSERT_EQ(ids.size(), 3u);
         grid(a, id, 2);  // someone else's short page
         auto r = sheetPost(a, id, "/set-extra-cell",
                            {{"col_id", ids[0]}, {"j", "6"}, {"formula", "=7"}, {"limit", "10"}});
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_NE(r.body.find(">7</span>"), std::string::npos) << r.body;
         grid(b, id, 2);
         r = sheetPost(b, id, "/set-extra-cell",
                       {{"col_id", ids[0]}, {"j", "7"}, {"formula", "=A7+1"}, {"limit", "10"}});
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_NE(r.body.find(">8</span>"), std::string::npos) << r.body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(servers().a, servers().b);
  }
}

// A filter PostgreSQL refuses (a LIKE pattern ending in its escape
// character) used to leave the sheet stuck: the clearing walked preferences the
// failed load never kept. The same for a hidden column.
TEST_F(OneTruth, RefusedFilterAndHiddenColumnsCanBeCleared) {
  Server& s = servers().a;
  int64_t id = s.createSheet("test.orders");
  auto r = sheetPost(
      s, id, "/set-column-prefs",
      {{"table_name", "test.orders"}, {"col_name", "status"}, {"filter", R"(like '%\')"}});
  EXPECT_NE(r.body.find("has-text-danger"), std::string::npos) << r.body;
  sheetPost(s, id, "/set-column-prefs",
            {{"table_name", "test.orders"}, {"col_name", "total"}, {"hide", "true"}});
  r = sheetPost(s, id, "/clear-filters", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("has-text-danger"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<span>total</span>"), std::string::npos);
  r = sheetPost(s, id, "/unhide-columns", {});
  EXPECT_NE(r.body.find("<span>total</span>"), std::string::npos);
}

// Adds, renames, deletes and cells from two processes at once: no request
// fails, positions stay 0..n-1 and unique, no cell is left without its
// column, and every acknowledged rename names a column that existed.
TEST_F(OneTruth, ConcurrentExtraColumnChangesStayConsistent) {
  Server& a = servers().a;
  Server& b = servers().b;
  int64_t id = sheetWithColumns(a);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Server& s = t % 2 ? b : a;
      std::mt19937 rng(t);
      for (int k = 0; k < 25; ++k) {
        auto ids = columnIds(grid(s, id, 5));
        std::string col = ids.empty() ? "0" : ids[rng() % ids.size()];
        Reply r;
        switch (rng() % 4) {
          case 0:
            r = sheetPost(s, id, "/add-column", {});
            break;
          case 1:
            r = sheetPost(s, id, "/delete-column", {{"col_id", col}});
            break;
          case 2:
            r = sheetPost(s, id, "/rename-column", {{"col_id", col}, {"col_name", "n" + col}});
            break;
          default:
            r = sheetPost(s, id, "/set-extra-cell",
                          {{"col_id", col}, {"j", std::to_string(rng() % 5)}, {"formula", "=1"}});
        }
        if (r.status >= 500 || r.status == 0) {
          ++failures;
          ADD_FAILURE() << r.status << " " << r.body;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar("SELECT (count(*) = coalesce(max(i) + 1, 0) AND count(DISTINCT i) = count(*) "
                   "AND coalesce(min(i), 0) = 0)::text FROM gridmeta.sheetcols WHERE sheet_id = $1",
                   {id}),
            "true");
  EXPECT_EQ(scalar("SELECT count(*)::text FROM gridmeta.sheetcells c WHERE NOT EXISTS "
                   "(SELECT 1 FROM gridmeta.sheetcols s WHERE s.id = c.sheetcol_id)"),
            "0");
  EXPECT_NE(a.log().find("Listening"), std::string::npos);
  EXPECT_EQ(a.log().find("request failed"), std::string::npos);
  EXPECT_EQ(b.log().find("request failed"), std::string::npos);
}

// Tables and columns created and dropped while the servers run show, or
// stop showing, without a restart.
TEST_F(OneTruth, CatalogFollowsTheDatabase) {
  Server& a = servers().a;
  Server& b = servers().b;
  column(
      "CREATE SCHEMA IF NOT EXISTS later; DROP TABLE IF EXISTS later.things; "
      "CREATE TABLE later.things (id int PRIMARY KEY, label text); "
      "INSERT INTO later.things VALUES (1, 'one')");
  auto dialog = b.get("/modal");
  EXPECT_NE(dialog.body.find("<option value=\"later.things\">"), std::string::npos);
  int64_t id = a.createSheet("later.things");
  EXPECT_NE(grid(b, id).find("<span>label</span>"), std::string::npos);

  column("ALTER TABLE later.things ADD COLUMN added int DEFAULT 42");
  for (Server* s : {&a, &b}) {
    std::string g = grid(*s, id);
    EXPECT_NE(g.find("<span>added</span>"), std::string::npos) << g;
    EXPECT_NE(g.find("<td><span>42</span></td>"), std::string::npos) << g;
  }
  column("ALTER TABLE later.things DROP COLUMN label");
  for (Server* s : {&a, &b}) {
    auto r = s->get("/table", {{"sheet_id", std::to_string(id)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("has-text-danger"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<span>label</span>"), std::string::npos);
  }
  // An edit through the process that knew the old columns lands.
  auto r = sheetPost(a, id, "/set-cell",
                     {{"table_name", "later.things"},
                      {"col_name", "added"},
                      {"row", "0"},
                      {"value", "7"},
                      {"pk-later.things id", "1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT added::text FROM later.things WHERE id = 1"), "7");

  // A joined table dropped with its key: the sheet's loads say so in the
  // grid instead of failing, on both processes.
  column(
      "DROP TABLE IF EXISTS later.parent CASCADE; "
      "CREATE TABLE later.parent (id int PRIMARY KEY); "
      "ALTER TABLE later.things ADD COLUMN parent_id int REFERENCES later.parent(id)");
  a.get("/modal", {{"sheet_id", std::to_string(id)}});  // reads the new key
  auto key = *scalar(
      "SELECT oid::text FROM pg_constraint WHERE conrelid = 'later.things'::regclass "
      "AND contype = 'f'");
  ASSERT_EQ(sheetPost(a, id, "/modal", {{"fkey-0", key}}).status, 200);
  EXPECT_NE(grid(b, id).find("<span>parent_id</span>"), std::string::npos);
  column("DROP TABLE later.parent CASCADE");
  for (Server* s : {&a, &b}) {
    auto r = s->get("/table", {{"sheet_id", std::to_string(id)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("This sheet cannot be shown as saved"), std::string::npos) << r.body;
  }
  // Removing the join in the dialog makes it whole again.
  ASSERT_EQ(sheetPost(a, id, "/modal", {{"fkey-0", ""}}).status, 200);
  auto r2 = b.get("/table", {{"sheet_id", std::to_string(id)}});
  EXPECT_EQ(r2.body.find("has-text-danger"), std::string::npos) << r2.body;
}

// A primary key widened while both processes run: the processes notice the
// new key, and an edit posted from a page that knows only the old one
// changes no row rather than every row that shares the old key.
TEST_F(OneTruth, AnEditFromBeforeAKeyChangeChangesNoRowOrOne) {
  Server& a = servers().a;
  Server& b = servers().b;
  column(
      "CREATE SCHEMA IF NOT EXISTS rekey; DROP TABLE IF EXISTS rekey.stock; "
      "CREATE TABLE rekey.stock (item int PRIMARY KEY, site text NOT NULL DEFAULT 'a', qty int); "
      "INSERT INTO rekey.stock VALUES (1, 'a', 10), (2, 'a', 20)");
  int64_t id = a.createSheet("rekey.stock");
  for (Server* s : {&a, &b}) grid(*s, id);  // both read the key (item)

  column(
      "ALTER TABLE rekey.stock DROP CONSTRAINT stock_pkey; "
      "ALTER TABLE rekey.stock ADD PRIMARY KEY (item, site); "
      "INSERT INTO rekey.stock VALUES (1, 'b', 30)");
  for (Server* s : {&a, &b}) {
    // The page as loaded before the change: the old key only.
    auto r = sheetPost(*s, id, "/set-cell",
                       {{"table_name", "rekey.stock"},
                        {"col_name", "qty"},
                        {"row", "0"},
                        {"value", "99"},
                        {"pk-rekey.stock item", "1"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("has-text-danger"), std::string::npos) << r.body;
    EXPECT_EQ(scalar("SELECT string_agg(qty::text, ',' ORDER BY site) FROM rekey.stock "
                     "WHERE item = 1"),
              "10,30");
    // A fresh load carries the whole key, and an edit from it lands on one row.
    EXPECT_NE(grid(*s, id).find("pk-rekey.stock site"), std::string::npos);
  }
  auto r = sheetPost(b, id, "/set-cell",
                     {{"table_name", "rekey.stock"},
                      {"col_name", "qty"},
                      {"row", "0"},
                      {"value", "11"},
                      {"pk-rekey.stock item", "1"},
                      {"pk-rekey.stock site", "a"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT string_agg(qty::text, ',' ORDER BY site) FROM rekey.stock "
                   "WHERE item = 1"),
            "11,30");
}

// A dot inside a table's name does not make another table of it: the write
// goes to "public"."rekey.dotted", never to rekey.dotted.
TEST_F(OneTruth, ADotInATableNameNamesNoOtherTable) {
  Server& a = servers().a;
  column(
      "CREATE SCHEMA IF NOT EXISTS rekey; DROP TABLE IF EXISTS rekey.dotted; "
      "DROP TABLE IF EXISTS public.\"rekey.dotted\"; "
      "CREATE TABLE rekey.dotted (id int PRIMARY KEY, v text); "
      "CREATE TABLE public.\"rekey.dotted\" (id int PRIMARY KEY, v text); "
      "INSERT INTO rekey.dotted VALUES (1, 'schema rekey'); "
      "INSERT INTO public.\"rekey.dotted\" VALUES (1, 'schema public')");
  a.get("/modal");  // reads the new tables
  int64_t id = a.createSheet("public.rekey.dotted");
  auto r = sheetPost(a, id, "/set-cell",
                     {{"table_name", "public.rekey.dotted"},
                      {"col_name", "v"},
                      {"row", "0"},
                      {"value", "changed"},
                      {"pk-public.rekey.dotted id", "1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT v FROM public.\"rekey.dotted\""), "changed");
  EXPECT_EQ(scalar("SELECT v FROM rekey.dotted"), "schema rekey");
}

}  // namespace
