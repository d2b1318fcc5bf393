// The markup and the files under static/ must agree: every class the views
// write has a rule, in the trimmed Bulma scripts/vendor writes or else in
// index.css, and every local file the page loads exists or is put in place
// by scripts/vendor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "views/index.h"
#include "views/modal.h"
#include "views/sheet.h"

namespace dbsheet::views {
namespace {

using testing::col;
using testing::null;
using testing::val;

std::filesystem::path repoRoot() {
  if (const char* root = std::getenv("DBSHEET_ROOT")) return root;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// One rendering of every component, with every conditional class switched
// on somewhere.
std::string everyComponent() {
  Sheet s = testing::sheetOn(1, "s", "test", "orders");
  s.joinOids = {7};
  s.prefsMap["test.orders.id"] = Pref{"test.orders", "id", false, false, 0, true, true, "> 1"};
  s.rowCount = 1;
  s.cells = {{{val("1")}, {null()}}};
  s.extraCols = {SheetColumn{1, "A", {SheetCell{"", false, "", ""}}}};
  std::vector<std::vector<Column>> cols = {{col("id", true), col("note")}};

  std::string out;
  index(out, s, {{1, "s", "test.orders"}});
  sheetTable(out, s, cols, 2, "error");
  tableCell(out, "test.orders", col("note"), 0, val("x"), "failed");
  newRow(out, s.tableNames, "test.orders", cols, 2, {null(), val("")}, 0);
  modal(out, s, {"test.orders"},
        {{"test.orders", {{7, ForeignKey{"test.orders", "test.c", {"c"}, {"id"}}}}}}, true);
  return out;
}

TEST(StaticTest, EveryClassOfTheMarkupHasARule) {
  const std::set<std::string> bulma = {
      "box",           "button",        "delete",           "dropdown",        "dropdown-content",
      "dropdown-item", "dropdown-menu", "dropdown-trigger", "has-text-danger", "is-active",
      "is-danger",     "is-hoverable",  "is-light",         "is-primary",      "is-small",
      "is-white",      "modal",         "modal-close",      "modal-content",   "select",
  };
  const std::string css = readFile(repoRoot() / "static/index.css");
  ASSERT_FALSE(css.empty()) << "cannot read static/index.css under " << repoRoot();
  // Trimmed to the classes the sources name: one the views write must have
  // survived.
  const std::string bulmaCss = readFile(repoRoot() / "static/vendor/bulma.min.css");
  ASSERT_FALSE(bulmaCss.empty()) << "no static/vendor/bulma.min.css: run scripts/vendor";

  const std::string html = everyComponent();
  const std::regex classAttr(R"re(class="([^"]*)")re");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), classAttr);
       it != std::sregex_iterator(); ++it) {
    std::istringstream names((*it)[1].str());
    for (std::string name; names >> name;) used.insert(name);
  }
  EXPECT_GE(used.size(), 40u) << "the fixture should exercise every class";

  for (const std::string& name : used) {
    if (name == "dropdown-trigger") continue;  // Bulma's markup names it; no rule needs it
    const std::regex selector("\\." + name + "(?![-_a-zA-Z0-9])");
    if (bulma.count(name)) {
      EXPECT_TRUE(std::regex_search(bulmaCss, selector)) << "Bulma lost its rules for ." << name;
    } else {
      EXPECT_TRUE(std::regex_search(css, selector)) << "no rule for ." << name;
    }
  }
  EXPECT_NE(css.find(".hide {\n  display: none !important;"), std::string::npos);
}

TEST(StaticTest, LocalAssetsOfThePageExist) {
  const std::string vendorScript = readFile(repoRoot() / "scripts/vendor");
  ASSERT_FALSE(vendorScript.empty());

  std::string page;
  index(page, Sheet{}, {});
  const std::regex asset(R"re((?:src|href)="/static/([^"]+)")re");
  int n = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), asset);
       it != std::sregex_iterator(); ++it, ++n) {
    const std::string rel = (*it)[1].str();
    if (rel.starts_with("vendor/") || rel.starts_with("icons/")) {
      // Not committed: scripts/vendor copies them from the pinned packages.
      EXPECT_NE(vendorScript.find("static/" + rel), std::string::npos)
          << "scripts/vendor does not write static/" << rel;
    } else if (rel == "page.js") {
      // Joined by the server from files of its own (tests/server).
    } else {
      EXPECT_TRUE(std::filesystem::exists(repoRoot() / "static" / rel)) << rel;
    }
  }
  EXPECT_EQ(n, 8) << "four libraries, index.js, page.js, index.css and the reload icon";
  EXPECT_TRUE(std::filesystem::exists(repoRoot() / "static/help.html"));
}

}  // namespace
}  // namespace dbsheet::views
