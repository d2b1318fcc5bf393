#include <gtest/gtest.h>

#include "fixtures.h"
#include "views/index.h"

namespace dbsheet::views {
namespace {

using testing::count;
using testing::sheetOn;

// Leaves the button and two divs open, so the menu's label has to be appended directly after it.
constexpr std::string_view kMenuTrigger =
    R"(<div class="dropdown is-hoverable"><div class="dropdown-trigger"><button aria-haspopup="true" aria-controls="dropdown-menu">)";
// Closes the button and the trigger div, then opens two more divs. With the outer dropdown div
// that makes three open, which is why each menu below ends with three closing div tags.
constexpr std::string_view kMenuItems =
    R"(</button></div><div class="dropdown-menu"><div class="dropdown-content">)";

// The toolbar with everything that does not depend on the sheet; `reload` is
// the reload button's attribute tail, `openEntries` the "Open" entries after
// "+ New", `name` the escaped name field value and `exportControl` the
// Export button or link. A sheet with a table (`hasTable`) has every entry;
// one without has those that need the table disabled; Share, Delete and the
// name field need a saved sheet.
std::string expectedToolbar(std::string_view reload, std::string_view openEntries,
                            std::string_view name,
                            std::string_view exportControl = "<button disabled>Export</button>",
                            bool saved = true, bool hasTable = true) {
  const std::string disabled =
      R"(<a class="dropdown-item is-disabled" aria-disabled="true" title="Open a sheet, or make one, first">)";
  auto entry = [&](std::string_view attributes, std::string_view label) {
    return (hasTable ? "<a " + std::string(attributes) + " class=\"dropdown-item\">" : disabled) +
           std::string(label) + "</a>";
  };
  std::string s;
  s += R"(<div class="toolbar-group"><button hx-get="/table" hx-target="#table" hx-trigger=")";
  s += hasTable ? "click,load\"" : "click\"";
  s += reload;
  s += R"(><img src="/static/icons/cached_FILL0_wght400_GRAD0_opsz24.svg"></button>)";
  s += kMenuTrigger;
  s += "Edit";
  s += kMenuItems;
  s +=
      R"(<a hx-get="/modal" hx-target="#modal" hx-swap="outerHTML" class="dropdown-item">Tables & Joins</a>)";
  s += entry(R"(hx-post="/unhide-columns" hx-target="#table")", "Show All Columns");
  s += entry(R"(hx-post="/clear-filters" hx-target="#table")", "Clear All Filters");
  s += entry(R"(hx-get="/live-trigger" hx-target="#modal" hx-swap="outerHTML")",
             "Show Outside Changes Live");
  s += "</div></div></div>";
  s += kMenuTrigger;
  s += "Open";
  s +=
      R"(</button></div><div class="dropdown-menu"><div class="dropdown-content" id="open-entries">)";
  s +=
      R"(<a hx-get="/modal" hx-target="#modal" hx-swap="outerHTML" hx-include="unset" class="dropdown-item">+ New</a>)";
  s += openEntries;
  s += "</div></div></div>";
  s += exportControl;
  s += kMenuTrigger;
  s += "Insert";
  s += kMenuItems;
  s += entry(R"(hx-get="/new-row" hx-target="tbody" hx-swap="afterbegin")", "Row");
  s += entry(R"(hx-post="/add-column" hx-target="#table" hx-trigger="click")", "Column");
  s += "</div></div></div>";
  s +=
      R"(<button hx-get="/static/help.html" hx-target="body" hx-swap="beforeend">Help</button></div>)";
  s += R"(<div class="toolbar-group"><input hx-post="/set-name" hx-swap="none" name="name")";
  s += saved ? R"( value=")" + std::string(name) + R"(">)"
             : R"( disabled placeholder="No sheet is open" value="">)";
  s += R"(</div><div class="toolbar-group"><button id="share")";
  s += saved ? R"( title="Copy the address of this sheet, for others to open it">)"
             : R"( disabled title="Open a sheet, or make one, first">)";
  s +=
      R"(Share</button><button id="delete-sheet" hx-post="/delete-sheet" hx-confirm="Delete the sheet &ldquo;)";
  s += name;
  s += R"(&rdquo; with its extra columns? This cannot be undone.")";
  s += saved ? ">" : " disabled>";
  s += "Delete</button></div>";
  return s;
}

TEST(IndexTest, PageForNoSheetAndEmptyRegistry) {
  std::string out = "keep:";  // components append; they never clear
  index(out, Sheet{}, {});

  std::string want = "keep:";
  want += R"(<!doctype html><html><head><title>dbsheet</title>)"
          R"(<script src="/static/vendor/htmx.min.js"></script>)"
          R"(<script src="/static/vendor/response-targets.js"></script>)"
          R"(<script src="/static/vendor/sse.js"></script>)"
          R"(<script src="/static/index.js"></script><script src="/static/page.js"></script>)"
          R"(<link rel="stylesheet" href="/static/vendor/bulma.min.css">)"
          R"(<link rel="stylesheet" href="/static/index.css"></head>)"
          R"(<body hx-include="[name=sheet_id]"><div id="toolbar">)";
  want += expectedToolbar(" disabled", "", "Untitled Sheet", "<button disabled>Export</button>",
                          /*saved=*/false, /*hasTable=*/false);
  want += R"(</div><div id="message-bar"><div id="sheet-message" role="alert"></div>)"
          R"(<button class="delete" aria-label="close"></button></div>)"
          R"(<div class="scrollable" hx-target="#table" hx-ext="response-targets">)";
  const auto start = out.find(R"(<div id="start" class="start-panel content">)");
  ASSERT_NE(start, std::string::npos) << out;
  const auto table = out.find(R"(<table id="table")", start);
  ASSERT_NE(table, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, start), want);
  // How to make a sheet, and that there is none to open.
  const std::string panel = out.substr(start, table - start);
  EXPECT_NE(panel.find(">New sheet</button>"), std::string::npos) << panel;
  EXPECT_NE(panel.find("<p>There are no saved sheets yet.</p>"), std::string::npos) << panel;
  EXPECT_EQ(panel.find("notification"), std::string::npos) << panel;
  EXPECT_EQ(
      out.substr(table),
      R"(<table id="table" hx-trigger="click"></table>)"
      R"(<div id="limit-row" class="flex center scrolling-content-container"><label>Rows per page )"
      R"(<input name="limit" inputmode="numeric" pattern="[0-9]*" value="100" hx-get="/table" )"
      R"(hx-target-400="#limit-err"></label><span id="limit-err"></span></div></div><div id="modal"></div>)"
      R"(<input name="sheet_id" type="hidden" value="0"></body></html>)");
}

// Without a sheet the page lists the saved ones to open; an address naming
// a sheet that is gone says so (it showed an empty page).
TEST(IndexTest, StartPageListsTheSheetsAndSaysWhenTheOneAskedForIsGone) {
  const std::vector<SheetSummary> sheets = {{3, "Sales & more", "public.orders"},
                                            {8, "Untitled Sheet", ""}};
  std::string out;
  PageOptions options;
  options.missingId = 99;
  index(out, Sheet{}, sheets, options);
  EXPECT_NE(out.find(R"(<p class="notification is-warning is-light" role="alert">There is no )"
                     R"(sheet 99: it was deleted, or never made.</p>)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(<ul class="start-sheets"><li><a href="/?sheet_id=3">Sales &amp; more</a>)"
                     R"( &mdash; public.orders</li><li><a href="/?sheet_id=8">Untitled Sheet</a>)"
                     R"(</li></ul>)"),
            std::string::npos)
      << out;
  // The page acts as a page without a sheet.
  EXPECT_NE(out.find(R"(<input name="sheet_id" type="hidden" value="0">)"), std::string::npos);
}

// A saved sheet whose base table was dropped: the page says which table and
// offers another table or deleting the sheet (it showed an empty page).
TEST(IndexTest, SheetWhoseTableIsGoneSaysSoAndOffersWhatCanBeDone) {
  Sheet sheet;
  sheet.id = 4;
  sheet.name = "Old <stuff>";
  sheet.tableNames = {"shop.gone"};
  std::string out;
  index(out, sheet, {{4, "Old <stuff>", "shop.gone"}});
  EXPECT_NE(out.find("<title>Old &lt;stuff&gt; &mdash; dbsheet</title>"), std::string::npos);
  std::string panel;
  missingTable(panel, sheet);
  EXPECT_NE(out.find(panel + R"(<table id="table")"), std::string::npos) << out;
  EXPECT_NE(panel.find("This sheet shows <code>shop.gone</code>, which is no longer in the "
                       "database: it was dropped or renamed."),
            std::string::npos)
      << panel;
  EXPECT_NE(panel.find(R"(<button class="button is-primary" hx-get="/modal" hx-target="#modal" )"
                       R"(hx-swap="outerHTML">Choose another table</button>)"),
            std::string::npos)
      << panel;
  EXPECT_NE(panel.find(R"(<button class="button" hx-post="/delete-sheet" hx-confirm="Delete the )"
                       R"(sheet &ldquo;Old &lt;stuff&gt;&rdquo; with its extra columns? This )"
                       R"(cannot be undone.">Delete this sheet</button>)"),
            std::string::npos)
      << panel;
  // Renaming and deleting work without the table; what reads it does not.
  std::string bar;
  toolbar(bar, sheet, {});
  EXPECT_NE(bar.find(R"(name="name" value="Old &lt;stuff&gt;")"), std::string::npos);
  EXPECT_EQ(count(bar, "is-disabled"), 5u) << bar;
  EXPECT_EQ(count(bar, " disabled"), 2u) << bar;  // reload and Export
}

// A page the address names (a reload after Next) starts its first grid
// there; the first page needs no mark.
TEST(IndexTest, TheFirstGridStartsAtThePageTheAddressNames) {
  Sheet sheet = sheetOn(42, "Orders", "test", "orders");
  for (int64_t offset : {0, 200}) {
    std::string out;
    PageOptions options;
    options.offset = offset;
    index(out, sheet, {}, options);
    EXPECT_EQ(count(out, R"(<table id="table" hx-trigger="click" data-offset="200"></table>)"),
              offset ? 1u : 0u)
        << offset;
  }
}

// The scripts and Bulma carry what `version` gives for them, escaped;
// index.js and index.css keep their plain URLs.
TEST(IndexTest, FilesNamedByTheirVersion) {
  std::string out;
  PageOptions options;
  options.version = [](std::string_view file) { return "?v=" + std::string(file) + "&1"; };
  index(out, Sheet{}, {}, options);
  const std::string head = out.substr(0, out.find("</head>"));
  EXPECT_EQ(
      head,
      R"(<!doctype html><html><head><title>dbsheet</title>)"
      R"(<script src="/static/vendor/htmx.min.js?v=vendor/htmx.min.js&amp;1"></script>)"
      R"(<script src="/static/vendor/response-targets.js?v=vendor/response-targets.js&amp;1"></script>)"
      R"(<script src="/static/vendor/sse.js?v=vendor/sse.js&amp;1"></script>)"
      R"(<script src="/static/index.js"></script>)"
      R"(<script src="/static/page.js?v=page.js&amp;1"></script>)"
      R"(<link rel="stylesheet" href="/static/vendor/bulma.min.css?v=vendor/bulma.min.css&amp;1">)"
      R"(<link rel="stylesheet" href="/static/index.css">)");
}

TEST(IndexTest, PageCarriesSheetIdAndToolbar) {
  Sheet sheet = sheetOn(42, "Orders", "test", "orders");
  std::vector<SheetSummary> sheets = {{42, "Orders", "test.orders"}};
  std::string out;
  index(out, sheet, sheets);

  std::string toolbarOut;
  toolbar(toolbarOut, sheet, sheets);
  EXPECT_NE(out.find(R"(<div id="toolbar">)" + toolbarOut + "</div>"), std::string::npos);
  // A saved sheet's page listens for changes to it (live.js); an unsaved
  // one has nothing to listen for.
  EXPECT_TRUE(out.ends_with(
      R"(<input name="sheet_id" type="hidden" value="42">)"
      R"(<div id="live" hx-ext="sse" sse-connect="/live?sheet_id=42">)"
      R"(<span id="live-change" hx-trigger="sse:change"></span>)"
      R"(<span id="live-note" hx-get="/live-trigger?part=note" hx-trigger="load" hx-swap="outerHTML"></span></div>)"
      R"(</body></html>)"));

  // Given the sheet's live triggers, the page carries its note and asks
  // for nothing.
  const std::vector<LiveTriggerTable> live = {{"test.orders", true, true}};
  std::string withNote;
  PageOptions options;
  options.liveNote = &live;
  index(withNote, sheet, sheets, options);
  EXPECT_TRUE(withNote.ends_with(
      R"(<span id="live-change" hx-trigger="sse:change"></span>)"
      R"(<span id="live-note" class="live-note">Changes made outside dbsheet to test.orders )"
      R"(show live (trigger dbsheet_live).</span></div></body></html>)"))
      << withNote;
  EXPECT_EQ(withNote.find("part=note"), std::string::npos);
}

TEST(ToolbarTest, SavedSheetWithEscapedName) {
  Sheet sheet = sheetOn(7, R"(Q<1 & "x")", "test", "orders");
  // Sheet 3 has an ampersand in its table name, sheet 7 is the current one and needs escaping in
  // its own name, and sheet 8 has no table name, so its entry drops the dash and goes straight to
  // the id.
  std::vector<SheetSummary> sheets = {{3, "Untitled Sheet", "test.a&b"},
                                      {7, R"(Q<1 & "x")", "test.orders"},
                                      {8, "Unknown table", ""}};
  std::string out;
  toolbar(out, sheet, sheets);

  // Each entry names its base table, escaped like the name.
  EXPECT_EQ(
      out,
      expectedToolbar(
          "",
          R"(<a href="/?sheet_id=3" class="dropdown-item">Untitled Sheet &mdash; test.a&amp;b - 3</a>)"
          R"(<a href="/?sheet_id=7" class="dropdown-item is-active">Q&lt;1 &amp; &#34;x&#34; &mdash; test.orders - 7</a>)"
          R"(<a href="/?sheet_id=8" class="dropdown-item">Unknown table - 8</a>)",
          "Q&lt;1 &amp; &#34;x&#34;",
          R"(<a id="export" href="/export?sheet_id=7" download>Export</a>)"));
}

// A rename is answered with what else names the sheet, each replacing its
// old self out of band: the toolbar kept the old name until a reload.
TEST(ToolbarTest, NamedPartsReplaceThemselvesWithTheNewName) {
  Sheet sheet = sheetOn(7, "Scratch", "test", "orders");
  std::string out;
  namedParts(out, sheet, {{7, "Scratch", "test.orders"}});
  EXPECT_EQ(
      out,
      R"(<div class="dropdown-content" id="open-entries" hx-swap-oob="true">)"
      R"(<a hx-get="/modal" hx-target="#modal" hx-swap="outerHTML" hx-include="unset" class="dropdown-item">+ New</a>)"
      R"(<a href="/?sheet_id=7" class="dropdown-item is-active">Scratch &mdash; test.orders - 7</a></div>)"
      R"(<button id="delete-sheet" hx-swap-oob="true" hx-post="/delete-sheet" hx-confirm="Delete the )"
      R"(sheet &ldquo;Scratch&rdquo; with its extra columns? This cannot be undone.">Delete</button>)");
}

TEST(ToolbarTest, ActiveEntryOnlyForTheCurrentSavedSheet) {
  std::vector<SheetSummary> sheets = {{1, "a", "s.t"}, {2, "b", "s.t"}, {3, "", "s.t"}};
  struct Case {
    int64_t currentId;
    size_t active;
  };
  // Id 2 matches one summary. Id 0 is an unsaved sheet and 9 is missing from the list, so neither
  // may mark an entry.
  for (Case c : {Case{2, 1}, Case{0, 0}, Case{9, 0}}) {
    Sheet sheet;
    sheet.id = c.currentId;
    std::string out;
    toolbar(out, sheet, sheets);
    EXPECT_EQ(count(out, "is-active"), c.active) << "current id " << c.currentId;
    // Every summary keeps its link whichever sheet is current, including number 3 with its empty
    // name. The export control can't add to this count, as its markup doesn't start this way.
    EXPECT_EQ(count(out, "<a href=\"/?sheet_id="), sheets.size());
  }
}

TEST(ToolbarTest, UnnamedSheetShowsUntitled) {
  Sheet sheet = sheetOn(5, "", "test", "orders");
  std::string out;
  toolbar(out, sheet, {});
  EXPECT_NE(out.find(R"(name="name" value="Untitled Sheet")"), std::string::npos);
  std::string page;
  index(page, sheet, {});
  EXPECT_NE(page.find("<title>Untitled Sheet &mdash; dbsheet</title>"), std::string::npos);
  // The reload button is enabled once the sheet has a table.
  EXPECT_NE(out.find(R"(hx-trigger="click,load"><img)"), std::string::npos);
}

// Export downloads the sheet it is shown with; a sheet without a table has
// nothing to export.
TEST(ToolbarTest, ExportLinksToTheSheetsDownloadOnceItHasATable) {
  struct Case {
    Sheet sheet;
    const char* want;
  };
  Sheet none;
  none.id = 5;
  // Both sheets have id 5, so only the presence of a table can account for the different control.
  for (const Case& c : {Case{none, "<button disabled>Export</button>"},
                        Case{sheetOn(5, "s", "test", "orders"),
                             R"(<a id="export" href="/export?sheet_id=5" download>Export</a>)"}}) {
    std::string out;
    toolbar(out, c.sheet, {});
    // The label is part of the searched text because the Share button is disabled as well and
    // would otherwise be counted.
    EXPECT_EQ(count(out, c.want), 1u) << out;
  }
}

}  // namespace
}  // namespace dbsheet::views
