// The display handlers through HTTP: the table and join dialog step by
// step, choosing the base table on "/table", and naming a sheet. What they
// save is checked in gridmeta.sheets.
#include <gtest/gtest.h>

#include <regex>

#include "support/harness.h"

using testing_support::scalar;
using testing_support::Server;

namespace {

// Started by whichever call comes first and shared by all tests below, so sheets made by one test
// are still there for the next. That is why the tests compare counts before and after a request,
// or look only at the id of a sheet they made themselves, rather than expect fixed totals.
Server& server() {
  static Server s;
  return s;
}

// The database assigns oids, so tests look a foreign key up by its constraint name. The text
// returned is the form used both in an "fkey-N" field and inside joinoids. The constraint must
// exist, since the result is dereferenced unchecked.
std::string oid(const std::string& constraint) {
  return *scalar("SELECT oid::text FROM pg_constraint WHERE conname = $1", {constraint});
}

// What a sheet's row should hold after a request. Both lists are kept as PostgreSQL prints arrays,
// so no joins is "{}", and one comparison covers the members, their number and their order.
struct Saved {
  std::string table;  // schema.table
  std::string joinoids;
  std::string tablenames;
  bool operator==(const Saved&) const = default;
};

// Lets a failed EXPECT_EQ print the three texts in readable form.
std::ostream& operator<<(std::ostream& os, const Saved& s) {
  return os << s.table << " " << s.joinoids << " " << s.tablenames;
}

// The row must exist, as the first and last values are dereferenced. Only joinoids has a fallback,
// so that an array that is NULL reads "NULL" and cannot pass for the empty "{}".
Saved saved(int64_t id) {
  auto key = std::to_string(id);
  return {*scalar("SELECT schemaname || '.' || tablename FROM gridmeta.sheets WHERE id = " + key),
          scalar("SELECT joinoids::text FROM gridmeta.sheets WHERE id = " + key).value_or("NULL"),
          *scalar("SELECT tablenames::text FROM gridmeta.sheets WHERE id = " + key)};
}

int64_t sheetCount() {
  server();  // gridmeta exists once the server has started
  return std::stoll(*scalar("SELECT count(*) FROM gridmeta.sheets"));
}

// The names of the dialog's join selects, in order.
std::vector<std::string> joinSelects(const std::string& dialog) {
  std::vector<std::string> out;
  // The name must begin with "fkey-", which leaves out the dialog's other selects. The captured
  // group is the whole name, so a dialog with two joins gives "fkey-0", "fkey-1".
  std::regex select(R"re(<select name="(fkey-[^"]*)")re");
  for (std::sregex_iterator it(dialog.begin(), dialog.end(), select), last; it != last; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string selected(const std::string& dialog, const std::string& name) {
  auto start = dialog.find("<select name=\"" + name + "\"");
  if (start == std::string::npos) return "<none>";
  auto end = dialog.find("</select>", start);
  std::smatch m;
  // The search is confined to this one select. On the whole dialog, a select with nothing chosen
  // would report the choice of a later one.
  std::string select = dialog.substr(start, end - start);
  if (std::regex_search(select, m, std::regex(R"re(<option value="([^"]*)" selected>)re")))
    return m[1];
  return "";
}

// The page itself is decoded by the browser, which needs its charset;
// a sheet name beyond ASCII must come back as it was saved.
TEST(Page, SaysItsCharsetSoNamesBeyondAsciiSurviveAReload) {
  auto id = std::to_string(server().createSheet("test.orders"));
  ASSERT_EQ(server().post("/set-name", {{"sheet_id", id}, {"name", "Ventes été — 売上"}}).status,
            200);
  auto r = server().get("/", {{"sheet_id", id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("value=\"Ventes été — 売上\""), std::string::npos) << r.body;
}

TEST(Dialog, OpeningItSavesNothing) {
  auto before = sheetCount();
  auto r = server().get("/modal");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html");
  // Id 0 stands for a sheet that is not saved yet. The quotes of the JSON appear as &#34; because
  // it sits inside an attribute delimited by quotes.
  EXPECT_NE(r.body.find("hx-vals=\"{&#34;sheet_id&#34;: 0}\""), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"test.orders\">test.orders</option>"), std::string::npos);
  EXPECT_TRUE(joinSelects(r.body).empty());
  EXPECT_EQ(sheetCount(), before);
}

TEST(Dialog, ChoosingATableCreatesTheSheet) {
  auto before = sheetCount();
  testing_support::Fields fields{{"table_name", "test.orders"}};
  // A choice is a write: a link or an image followed with GET makes none.
  auto r = server().get("/modal", fields);
  EXPECT_EQ(r.status, 405) << r.body;
  EXPECT_EQ(sheetCount(), before);

  r = server().post("/modal", fields);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sheetCount(), before + 1);
  auto id = std::stoll(*scalar("SELECT max(id)::text FROM gridmeta.sheets"));
  // The dialog carries the new id for its next requests and its Ok link.
  EXPECT_NE(r.body.find("{&#34;sheet_id&#34;: " + std::to_string(id) + "}"), std::string::npos);
  EXPECT_NE(r.body.find("<a href=\"?sheet_id=" + std::to_string(id) + "\""), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"test.orders\" selected>"), std::string::npos);
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{}", "{test.orders}"}));
}

// One sheet is carried through all the steps, and each expectation builds on what the step before
// it saved. Moving or removing a step changes what the later ones start from.
TEST(Dialog, JoinsStepByStep) {
  auto id = server().createSheet("test.orders");
  auto sid = std::to_string(id);
  const auto customers = oid("orders_customer_id_fkey");
  // Despite the variable's name, this key links order_products to orders, so joining through it
  // adds test.order_products and not test.products.
  const auto products = oid("order_products_order_id_fkey");

  // Asking for a join offers one select and changes nothing.
  auto r = server().post("/modal", {{"sheet_id", sid}, {"add_join", ""}});
  EXPECT_EQ(joinSelects(r.body), std::vector<std::string>{"fkey-0"});
  EXPECT_EQ(selected(r.body, "fkey-0"), "");
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{}", "{test.orders}"}));
  // add_join wins over fkey fields in the same request.
  r = server().post("/modal", {{"sheet_id", sid}, {"add_join", "x"}, {"fkey-0", customers}});
  EXPECT_EQ(saved(id).joinoids, "{}");

  // Two positions in one request, sent out of order, apply 0 then 1.
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-1", products}, {"fkey-0", customers}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(joinSelects(r.body), (std::vector<std::string>{"fkey-0", "fkey-1"}));
  EXPECT_EQ(selected(r.body, "fkey-0"), customers);
  EXPECT_EQ(selected(r.body, "fkey-1"), products);
  // The oids stand in the order of their positions, not in the order sent, and tablenames follows
  // the same order after the base table.
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{" + customers + "," + products + "}",
                              "{test.orders,test.customers,test.order_products}"}));

  // With two joins, add_join offers a third select.
  r = server().get("/modal", {{"sheet_id", sid}, {"add_join", ""}});
  EXPECT_EQ(joinSelects(r.body), (std::vector<std::string>{"fkey-0", "fkey-1", "fkey-2"}));

  // Setting join 0 to the key it has keeps join 1.
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", customers}});
  EXPECT_EQ(saved(id).joinoids, "{" + customers + "," + products + "}");
  // Setting it to another key drops join 1.
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", products}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(joinSelects(r.body), std::vector<std::string>{"fkey-0"});
  EXPECT_EQ(saved(id),
            (Saved{"test.orders", "{" + products + "}", "{test.orders,test.order_products}"}));
  // The grid follows.
  auto grid = server().get("/table", {{"sheet_id", sid}}).body;
  // With the join to customers gone, the header row has just two groups: four columns of orders
  // and two of order_products. The closing </tr> in the expected text proves that no third group
  // follows.
  EXPECT_NE(grid.find("<th colspan=\"4\">test.orders</th><th colspan=\"2\">test.order_products "
                      "<span class=\"tag read-only-marker\">no primary key: read-only</span></th>"
                      "</tr>"),
            std::string::npos);

  // "None" (the empty value) removes a join and the joins after it.
  server().post("/modal", {{"sheet_id", sid}, {"fkey-1", customers}, {"fkey-0", products}});
  // First both joins are set up again, then position 1 is emptied, which must leave the join at
  // position 0 untouched.
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-1", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(saved(id),
            (Saved{"test.orders", "{" + products + "}", "{test.orders,test.order_products}"}));
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(joinSelects(r.body), std::vector<std::string>{});
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{}", "{test.orders}"}));
  // The select of a join not chosen yet changes nothing.
  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", ""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{}", "{test.orders}"}));
}

// products hangs off order_products, which the first join brings in: taking
// the first join away must take products with it, and nothing else of the
// sheet (its preferences, its extra columns).
TEST(Dialog, RemovingTheFirstOfTwoDependentJoinsRemovesBoth) {
  auto id = server().createSheet("test.orders");
  auto sid = std::to_string(id);
  const auto orderProducts = oid("order_products_order_id_fkey");
  const auto products = oid("order_products_product_id_fkey");
  auto r =
      server().post("/modal", {{"sheet_id", sid}, {"fkey-0", orderProducts}, {"fkey-1", products}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The second key is reachable only through order_products, so this also shows that position 1 is
  // resolved against the tables that position 0 brought in.
  ASSERT_EQ(saved(id).tablenames, "{test.orders,test.order_products,test.products}");
  ASSERT_EQ(server()
                .post("/set-column-prefs", {{"sheet_id", sid},
                                            {"table_name", "test.orders"},
                                            {"col_name", "customer_id"},
                                            {"hide", "true"}})
                .status,
            200);
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sid}}).status, 200);

  r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(joinSelects(r.body), std::vector<std::string>{});
  EXPECT_EQ(saved(id), (Saved{"test.orders", "{}", "{test.orders}"}));
  // string_agg puts all hidden columns of the sheet into one text, so a single name shows both
  // that the preference survived and that no other one is there.
  EXPECT_EQ(scalar("SELECT string_agg(tablename || '.' || columnname, ',') FROM "
                   "gridmeta.column_prefs WHERE hide AND sheet_id = " +
                   sid),
            "test.orders.customer_id");
  EXPECT_EQ(scalar("SELECT count(*)::text FROM gridmeta.sheetcols WHERE sheet_id = " + sid), "1");
  auto grid = server().get("/table", {{"sheet_id", sid}}).body;
  // Orders has four columns; hiding customer_id leaves three, and the added column forms the
  // "spreadsheet" group of one. Preference and extra column are thus seen to work in the grid as
  // well as to be stored.
  EXPECT_NE(grid.find("<th colspan=\"3\">test.orders</th><th colspan=\"1\">spreadsheet</th></tr>"),
            std::string::npos)
      << grid;
}

TEST(Dialog, BadJoinFieldsAreRefused) {
  auto id = server().createSheet("test.customers");
  auto sid = std::to_string(id);
  const auto customers = oid("orders_customer_id_fkey");
  const auto products = oid("order_products_product_id_fkey");  // not reachable from customers
  struct Case {
    std::string field, value, message;
  };
  const std::vector<Case> cases = {
      {"fkey-", customers, "Invalid key "},
      {"fkey-ab", customers, "Invalid key ab"},
      {"fkey-0x", customers, "Invalid key 0x"},
      {"fkey-0", "12ab", "Invalid integer 12ab"},
      {"fkey-0", "999999999", "No such fkey 999999999"},
      {"fkey-0", products, "No such fkey " + products},
      // Positions the dialog never sends.
      {"fkey-3", customers, "Invalid key 3"},
      {"fkey--1", customers, "Invalid key -1"},
  };
  // All cases share one sheet, which works because a refused request must leave it as it was. The
  // check at the end of each round confirms that before the next case begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    auto r = server().post("/modal", {{"sheet_id", sid}, {c.field, c.value}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "<span class=\"has-text-danger\">" + c.message + "</span>");
    EXPECT_EQ(saved(id), (Saved{"test.customers", "{}", "{test.customers}"}));
  }
  // Fields before a failing one stay applied.
  auto r = server().post("/modal", {{"sheet_id", sid}, {"fkey-0", customers}, {"fkey-1", "999"}});
  EXPECT_EQ(r.body, "<span class=\"has-text-danger\">No such fkey 999</span>");
  EXPECT_EQ(saved(id).joinoids, "{" + customers + "}");

  // A sheet without a base table has no key to join through.
  auto before = sheetCount();
  // No sheet_id is sent, so this request also shows that a refused join does not leave a new sheet
  // behind.
  r = server().post("/modal", {{"fkey-0", customers}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "<span class=\"has-text-danger\">No such fkey " + customers + "</span>");
  EXPECT_EQ(sheetCount(), before);
}

TEST(Dialog, UnknownTableIsRefusedAndSavesNothing) {
  auto before = sheetCount();
  auto r = server().post("/modal", {{"table_name", "test.nope"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "<span class=\"has-text-danger\">No such table: test.nope</span>");
  EXPECT_EQ(sheetCount(), before);
  EXPECT_TRUE(server().running());
}

TEST(SetTable, OnlyPostChangesTheBaseTable) {
  auto id = server().createSheet("test.orders");
  auto sid = std::to_string(id);
  const auto customers = oid("orders_customer_id_fkey");
  server().post("/modal", {{"sheet_id", sid}, {"fkey-0", customers}});
  const Saved joined{"test.orders", "{" + customers + "}", "{test.orders,test.customers}"};

  // The table_name of a GET is ignored rather than refused: the answer is 200 with the grid of the
  // saved table.
  auto r = server().get("/table", {{"sheet_id", sid}, {"table_name", "test.products"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<th colspan=\"4\">test.orders</th>"), std::string::npos);
  EXPECT_EQ(saved(id), joined);

  // The current table keeps the joins.
  r = server().post("/table", {{"sheet_id", sid}, {"table_name", "test.orders"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(saved(id), joined);

  // An empty table_name and one that is not sent at all (nullptr) must get the same refusal. The
  // vector's type is spelled out because a bare list of "" and nullptr has no common type to
  // deduce.
  for (const char* empty : std::vector<const char*>{"", nullptr}) {
    testing_support::Fields fields{{"sheet_id", sid}};
    if (empty) fields.emplace_back("table_name", empty);
    r = server().post("/table", fields);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "<span class=\"has-text-danger\">No table name provided</span>");
    EXPECT_EQ(saved(id), joined);
  }

  r = server().post("/table", {{"sheet_id", sid}, {"table_name", "test.products"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"><tr><th colspan=\"3\">test.products</th></tr>"), std::string::npos);
  // Moving to a different base table clears the joins, whereas posting the current one above kept
  // them.
  EXPECT_EQ(saved(id), (Saved{"test.products", "{}", "{test.products}"}));
}

TEST(SetName, NamesShowInTheOpenListAndTheNameField) {
  auto a = server().createSheet("test.orders");
  auto b = server().createSheet("test.products");
  struct Rename {
    int64_t id;
    std::string name;
    std::string shown;  // as the page writes it
  };
  for (const auto& [id, name, shown] :
       {Rename{b, "Zeta <&> \"q\"", "Zeta &lt;&amp;&gt; &#34;q&#34;"},
        Rename{a, "Alpha", "Alpha"}}) {
    auto r = server().post("/set-name", {{"sheet_id", std::to_string(id)}, {"name", name}});
    EXPECT_EQ(r.status, 200);
    // The answer renames what else on the page names the sheet.
    EXPECT_NE(r.body.find("hx-confirm=\"Delete the sheet &ldquo;" + shown + "&rdquo;"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("is-active\">" + shown + " &mdash;"), std::string::npos) << r.body;
  }
  auto page = server().get("/", {{"sheet_id", std::to_string(b)}}).body;
  EXPECT_NE(page.find("name=\"name\" value=\"Zeta &lt;&amp;&gt; &#34;q&#34;\""), std::string::npos);
  auto entryA = "<a href=\"/?sheet_id=" + std::to_string(a) +
                "\" class=\"dropdown-item\">Alpha &mdash; test.orders - " + std::to_string(a) +
                "</a>";
  auto entryB = "<a href=\"/?sheet_id=" + std::to_string(b) +
                "\" class=\"dropdown-item is-active\">Zeta &lt;&amp;&gt; &#34;q&#34; &mdash; "
                "test.products - " +
                std::to_string(b) + "</a>";
  auto atA = page.find(entryA);
  auto atB = page.find(entryB);
  ASSERT_NE(atA, std::string::npos) << page;
  ASSERT_NE(atB, std::string::npos) << page;
  EXPECT_LT(atA, atB);  // by id, not by name or by change

  // An empty name is stored and shows as "Untitled Sheet".
  auto r = server().post("/set-name", {{"sheet_id", std::to_string(a)}, {"name", ""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(scalar("SELECT name FROM gridmeta.sheets WHERE id = " + std::to_string(a)), "");
  page = server().get("/", {{"sheet_id", std::to_string(a)}}).body;
  EXPECT_NE(page.find("name=\"name\" value=\"Untitled Sheet\""), std::string::npos);
  EXPECT_NE(page.find(">Untitled Sheet &mdash; test.orders - " + std::to_string(a) + "</a>"),
            std::string::npos);
  // Naming keeps the sheet's table and joins.
  EXPECT_EQ(saved(a), (Saved{"test.orders", "{}", "{test.orders}"}));
}

}  // namespace
