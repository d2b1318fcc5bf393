/*
 * Compares the HTML of the join dialog, and of the single key select inside it, with complete
 * expected strings. Small builders make the sheets and the key options, and two more, select and
 * option, write the expected markup, so a case states just which keys are offered and which one is
 * chosen. The sheets come in two shapes: with plain table names alone, and with instances laid
 * out, where one table can appear twice under different names. Keys are matched to a sheet through
 * the table or instance name they are listed under, so the names in a sheet and in its options
 * must agree.
 */
#include <gtest/gtest.h>

#include <array>

#include "fixtures.h"
#include "views/modal.h"

namespace dbsheet::views {
namespace {

// Takes the source table and column first and then the target's, while ForeignKey is filled with
// both tables first and then the two column lists. Swapping the middle arguments would still
// compile, as they are all strings.
ForeignKey fkey(std::string src, std::string srcCol, std::string dst, std::string dstCol) {
  return ForeignKey{std::move(src), std::move(dst), {std::move(srcCol)}, {std::move(dstCol)}};
}

// Orders joined to customers (key 101) and customers to regions (key 102);
// orders also has a key to products (103) that no join uses.
Sheet joinedSheet() {
  // Neither joinFrom nor instances is filled here, so tests on this sheet cover the select for a
  // sheet that has only join keys and table names.
  Sheet s = testing::sheetOn(9, "", "test", "orders");
  s.joinOids = {101, 102};
  s.tableNames = {"test.orders", "test.customers", "test.regions"};
  return s;
}

FkeyOptions joinedOptions() {
  // Maps a table name to the keys listed under it, each with its oid. Key 103 is the one left
  // free, so it is what a further join can choose.
  return {
      {"test.orders",
       {{101, fkey("test.orders", "customer_id", "test.customers", "id")},
        {103, fkey("test.orders", "product_id", "test.products", "id")}}},
      {"test.customers", {{102, fkey("test.customers", "region_id", "test.regions", "id")}}},
  };
}

// The expected select for the join at this index. The index goes into the field name, fkey-0 for
// the first join, and the None option with its empty value comes first whatever else is offered.
// The options are inserted as they are and must already be escaped.
std::string select(int index, std::string_view options) {
  std::string s = R"(<div class="select fkey-select"><select name="fkey-)";
  s += std::to_string(index);
  s += R"(" hx-post="/modal"><option value="">None</option>)";
  s += options;
  s += "</select></div>";
  return s;
}

// Labels as they appear in the markup, with the arrow's > already escaped, since option() inserts
// its text unchanged.
constexpr std::string_view kToCustomers = "test.orders.customer_id-&gt;test.customers.id";
constexpr std::string_view kToProducts = "test.orders.product_id-&gt;test.products.id";
constexpr std::string_view kToRegions = "test.customers.region_id-&gt;test.regions.id";

// Writes an option whose value is a bare key oid, for sheets without laid-out instances. The
// overload further down takes the value as text.
std::string option(int64_t oid, std::string_view text, bool selected = false) {
  return "<option value=\"" + std::to_string(oid) + (selected ? "\" selected>" : "\">") +
         std::string(text) + "</option>";
}

TEST(ModalTest, TwoJoinsAndAnotherGolden) {
  std::string out;
  // The sheet is on test.orders, so that name is expected to be selected although it stands last
  // in the list. Asking for another join adds a third select, fkey-2, after the two for the
  // existing joins.
  modal(out, joinedSheet(), {"Test.Zed", "test.a<b&c", "test.customers", "test.orders"},
        joinedOptions(), /*addJoin=*/true);

  std::string want =
      R"html(<div id="modal" class="modal is-active" hx-target="#modal" onclick="event.stopPropagation()">)html"
      R"(<div class="modal-content box"><div id="table-fkey-config" hx-include="select" hx-vals="{&#34;sheet_id&#34;: 9}">)"
      R"(<label>Tables</label><div class="dropdown-list"><div class="select table-select">)"
      R"(<select name="table_name" hx-post="/modal"><option value=""></option>)"
      R"(<option value="Test.Zed">Test.Zed</option>)"
      R"(<option value="test.a&lt;b&amp;c">test.a&lt;b&amp;c</option>)"
      R"(<option value="test.customers">test.customers</option>)"
      R"(<option value="test.orders" selected>test.orders</option>)"
      R"(</select></div>)";
  // Each join offers its own key and the keys no other join uses.
  want += select(0, option(101, kToCustomers, true) + option(103, kToProducts));
  // Join 1 keeps its own key 102 selected and can change to 103, but it is not offered 101, which
  // join 0 uses. The added select has no key of its own, so 103 is all that remains for it.
  want += select(1, option(103, kToProducts) + option(102, kToRegions, true));
  want += select(2, option(103, kToProducts));
  want +=
      R"(<button hx-post="/modal" name="add_join" class="button is-primary">+ Join</button></div></div>)"
      R"(<div class="flex full-width mt center"><a href="?sheet_id=9" class="button is-primary">Ok</a></div></div>)"
      R"(<button class="modal-close"></button></div>)";
  EXPECT_EQ(out, want);
}

TEST(ModalTest, NewSheetWithoutTableGolden) {
  std::string out;
  // A default sheet has id 0 and no table: the table select has no selected option, no key select
  // follows it, and the Ok link still carries sheet_id=0.
  modal(out, Sheet{}, {"test.orders"}, {}, /*addJoin=*/false);
  EXPECT_EQ(
      out,
      R"html(<div id="modal" class="modal is-active" hx-target="#modal" onclick="event.stopPropagation()">)html"
      R"(<div class="modal-content box"><div id="table-fkey-config" hx-include="select" hx-vals="{&#34;sheet_id&#34;: 0}">)"
      R"(<label>Tables</label><div class="dropdown-list"><div class="select table-select">)"
      R"(<select name="table_name" hx-post="/modal"><option value=""></option>)"
      R"(<option value="test.orders">test.orders</option></select></div>)"
      R"(<button hx-post="/modal" name="add_join" class="button is-primary">+ Join</button></div></div>)"
      R"(<div class="flex full-width mt center"><a href="?sheet_id=0" class="button is-primary">Ok</a></div></div>)"
      R"(<button class="modal-close"></button></div>)");
}

TEST(FkeySelectTest, NewJoinOnBaseTableOnly) {
  Sheet s = testing::sheetOn(3, "", "test", "orders");
  std::string out;
  // A selected key of 0 means that none is chosen, so no option is marked and None stays the
  // browser's choice.
  fkeySelect(out, 0, s, joinedOptions(), 0);
  // Keys listed under tables that are not in the sheet are not offered.
  EXPECT_EQ(out, select(0, option(101, kToCustomers) + option(103, kToProducts)));
}

// Takes the value as text because a key that starts from a later instance is written as the oid,
// an @ and the instance's index, such as 201@1.
std::string option(const std::string& value, std::string_view text, bool selected = false) {
  return "<option value=\"" + value + (selected ? "\" selected>" : "\">") + std::string(text) +
         "</option>";
}

// Employees joined to their managers through manager_id (key 201), laid out
// as loadJoins does.
Sheet employeesAndManagers() {
  // Instance 0 is the base table and instance 1 is the same table reached through manager_id.
  // joinFrom runs parallel to joinOids and says that join 201 starts from instance 0. The second
  // instance has an alias in tableNames, while its entry in instances keeps the real table name.
  Sheet s = testing::sheetOn(5, "", "hr", "employees");
  s.joinOids = {201};
  s.joinFrom = {0};
  s.tableNames = {"hr.employees", "employees~manager_id"};
  s.instances = {{"hr.employees", "", 0}, {"hr.employees", "manager_id", 0}};
  return s;
}

// Films joined to their language (301); a film also has an original
// language (302). Keys are listed under both ends, as the catalog has them.
Sheet filmsAndLanguages() {
  Sheet s = testing::sheetOn(6, "", "p", "film");
  s.joinOids = {301};
  s.joinFrom = {0};
  s.tableNames = {"p.film", "p.language"};
  s.instances = {{"p.film", "", 0}, {"p.language", "language_id", 0}};
  return s;
}

TEST(FkeySelectTest, EachInstanceOffersItsKeys) {
  const auto toManager = fkey("hr.employees", "manager_id", "hr.employees", "id");
  // The key is listed under both the table name and the alias, so it can be found from either
  // instance.
  const FkeyOptions managers = {{"hr.employees", {{201, toManager}}},
                                {"employees~manager_id", {{201, toManager}}}};
  const auto language = fkey("p.film", "language_id", "p.language", "id");
  const auto original = fkey("p.film", "original_language_id", "p.language", "id");
  const FkeyOptions films = {{"p.film", {{301, language}, {302, original}}},
                             {"p.language", {{301, language}, {302, original}}}};
  constexpr std::string_view kManager = "hr.employees.manager_id-&gt;hr.employees.id";
  constexpr std::string_view kOriginal = "p.film.original_language_id-&gt;p.language.id";
  struct Case {
    const char* name;
    Sheet sheet;
    FkeyOptions options;
    // The index is the join's place in the dialog. A selected key of 0 with selectedFrom -1 stands
    // for a join not yet chosen; otherwise selectedFrom is the instance the chosen key starts
    // from.
    int64_t index, selected, selectedFrom;
    std::string want;  // the options after "None"
  };
  // A start from instance 0 is written as the plain oid, one from instance 1 as oid@1. For join 0
  // of the employees just 201 is expected, not 201@1, as instance 1 is what that join itself
  // brings in. For join 1 the start from instance 0 is already used by join 0, which leaves 201@1.
  // For the films, 301 is taken and 302 is free from both instances, giving 302 and 302@1.
  const std::array cases = {
      Case{"the join itself, labelled by the instance it starts from", employeesAndManagers(),
           managers, 0, 201, 0, option("201", "hr.employees: " + std::string(kManager), true)},
      // Regression: the key was offered once, from the first instance, so a
      // manager's manager could not be joined.
      Case{"the same key again from the manager: a manager's manager", employeesAndManagers(),
           managers, 1, 0, -1,
           option("201@1", "hr.employees via manager_id: " + std::string(kManager))},
      Case{"the manager's manager chosen", employeesAndManagers(), managers, 1, 201, 1,
           option("201@1", "hr.employees via manager_id: " + std::string(kManager), true)},
      // language_id back from the language would only list the film's
      // language's films; original_language_id leads somewhere from both.
      Case{"a key offered from two instances names both", filmsAndLanguages(), films, 1, 0, -1,
           option("302", "p.film: " + std::string(kOriginal)) +
               option("302@1", "p.language: " + std::string(kOriginal))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    fkeySelect(out, c.index, c.sheet, c.options, c.selected, c.selectedFrom);
    EXPECT_EQ(out, select(static_cast<int>(c.index), c.want));
  }
}

TEST(FkeySelectTest, NoOptions) {
  std::string out;
  // A chosen key that the options do not list adds no option: just None is left.
  fkeySelect(out, 4, joinedSheet(), {}, 101);
  EXPECT_EQ(out, select(4, ""));
}

}  // namespace
}  // namespace dbsheet::views
