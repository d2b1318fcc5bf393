/*
 * Checks the HTML that index() and toolbar() append to a caller's string. Full expected pages and
 * toolbars are assembled by expectedToolbar() and compared for equality, so a change to the markup
 * has to be repeated there. Narrower tests look only at the part that varies: the head, the end of
 * the page, the active menu entry or the export control. Sheets come from sheetOn(), or are
 * default-constructed where having no table matters, so a Sheet and a list of summaries are enough
 * to render.
 */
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
// Export button or link; the Delete button is disabled unless `saved`.
std::string expectedToolbar(std::string_view reload, std::string_view openEntries,
                            std::string_view name,
                            std::string_view exportControl = "<button disabled>Export</button>",
                            bool saved = true) {
  std::string s;
  s +=
      R"(<div class="toolbar-group"><button hx-get="/table" hx-target="#table" hx-trigger="click,load")";
  // Lands inside the still open button tag, so a non-empty value needs its own leading space, as
  // in " disabled".
  s += reload;
  s += R"(><img src="/static/icons/cached_FILL0_wght400_GRAD0_opsz24.svg"></button>)";
  s += kMenuTrigger;
  s += "Edit";
  s += kMenuItems;
  s +=
      R"(<a hx-get="/modal" hx-target="#modal" hx-swap="outerHTML" class="dropdown-item">Tables & Joins</a>)"
      R"(<a hx-post="/unhide-columns" hx-target="#table" class="dropdown-item">Show All Columns</a>)"
      R"(<a hx-post="/clear-filters" hx-target="#table" class="dropdown-item">Clear All Filters</a>)"
      R"(<a hx-get="/live-trigger" hx-target="#modal" hx-swap="outerHTML" class="dropdown-item">Show Outside Changes Live</a>)"
      "</div></div></div>";
  s += kMenuTrigger;
  s += "Open";
  s += kMenuItems;
  // The page body sets hx-include to the sheet_id field, and htmx elements inherit that. "unset"
  // stops it here, so "+ New" requests the modal without the current sheet's id, unlike "Tables &
  // Joins", which uses the same URL.
  s +=
      R"(<a hx-get="/modal" hx-target="#modal" hx-swap="outerHTML" hx-include="unset" class="dropdown-item">+ New</a>)";
  s += openEntries;
  s += "</div></div></div>";
  s += exportControl;
  s += kMenuTrigger;
  s += "Insert";
  s += kMenuItems;
  s +=
      R"(<a hx-get="/new-row" hx-target="tbody" hx-swap="afterbegin" class="dropdown-item">Row</a>)"
      R"(<a hx-post="/add-column" hx-target="#table" hx-trigger="click" class="dropdown-item">Column</a>)"
      "</div></div></div>";
  s +=
      R"(<button hx-get="/static/help.html" hx-target="body" hx-swap="beforeend">Help</button></div>)";
  s += R"(<div class="toolbar-group"><input hx-post="/set-name" name="name" value=")";
  s += name;
  s += R"("></div><div class="toolbar-group"><button disabled>Share</button>)";
  // The name is used a second time, inside the hx-confirm attribute. Nothing is escaped in this
  // helper, so the caller must pass text that is already valid within a quoted attribute.
  s += R"(<button hx-post="/delete-sheet" hx-confirm="Delete the sheet &ldquo;)";
  s += name;
  s += R"(&rdquo; with its extra columns? This cannot be undone.")";
  // The confirm text above ends with its closing quote but leaves the button tag open. Either
  // branch has to supply the ">".
  s += saved ? ">" : " disabled>";
  s += "Delete</button></div>";
  return s;
}

TEST(IndexTest, PageForNoSheetAndEmptyRegistry) {
  std::string out = "keep:";  // components append; they never clear
  index(out, Sheet{}, {});

  std::string want = "keep:";
  want += R"(<!doctype html><html><head><script src="/static/vendor/htmx.min.js"></script>)"
          R"(<script src="/static/vendor/response-targets.js"></script>)"
          R"(<script src="/static/vendor/sse.js"></script>)"
          R"(<script src="/static/index.js"></script><script src="/static/page.js"></script>)"
          R"(<link rel="stylesheet" href="/static/vendor/bulma.min.css">)"
          R"(<link rel="stylesheet" href="/static/index.css"></head>)"
          R"(<body hx-include="[name=sheet_id]"><div id="toolbar">)";
  // A default Sheet has no table and is unsaved, so reload, Export and Delete are all disabled,
  // and the empty name shows as "Untitled Sheet".
  want += expectedToolbar(" disabled", "", "Untitled Sheet", "<button disabled>Export</button>",
                          /*saved=*/false);
  // The page ends right after the hidden sheet_id of 0, with no live element in between.
  want +=
      R"(</div><div class="scrollable" hx-target="#table" hx-ext="response-targets">)"
      R"(<table id="table" hx-trigger="click"></table>)"
      R"(<div id="limit-row" class="flex center scrolling-content-container"><label>Rows per page )"
      R"(<input name="limit" inputmode="numeric" pattern="[0-9]*" value="100" hx-get="/table" )"
      R"(hx-target-400="#limit-err"></label><span id="limit-err"></span></div></div><div id="modal"></div>)"
      R"(<input name="sheet_id" type="hidden" value="0"></body></html>)";
  EXPECT_EQ(out, want);
}

// The scripts and Bulma carry what `version` gives for them, escaped;
// index.js and index.css keep their plain URLs.
TEST(IndexTest, FilesNamedByTheirVersion) {
  std::string out;
  // The result depends on the file asked for, so a mixed-up name would show. For "page.js" it
  // gives "?v=page.js&1", which must appear in the attribute as "?v=page.js&amp;1".
  index(out, Sheet{}, {}, {},
        [](std::string_view file) { return "?v=" + std::string(file) + "&1"; });
  // Cuts just before the closing head tag, so the expected text stops there too. If the tag were
  // missing, the whole page would be compared and the test would fail.
  const std::string head = out.substr(0, out.find("</head>"));
  EXPECT_EQ(
      head,
      R"(<!doctype html><html><head>)"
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

  // Rendered separately with the same arguments, to show that the page embeds the toolbar's output
  // unchanged. The exact toolbar markup is left to the ToolbarTest cases.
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
  // The earlier call left out the last argument and got a span that fetches the note on load. Here
  // the note's text is written straight into the page.
  std::string withNote;
  index(withNote, sheet, sheets, {}, {}, &live);
  EXPECT_TRUE(withNote.ends_with(
      R"(<span id="live-change" hx-trigger="sse:change"></span>)"
      R"(<span id="live-note" class="live-note">Changes made outside dbsheet to test.orders )"
      R"(show live (trigger dbsheet_live).</span></div></body></html>)"))
      << withNote;
  // The check above covers only the end of the page; this one rules out the fetching span anywhere
  // in it.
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
  // The fallback appears in the name field itself, not just in the "Open" menu.
  EXPECT_NE(out.find(R"(name="name" value="Untitled Sheet")"), std::string::npos);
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
