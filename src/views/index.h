// The page shell: the one complete HTML document the server sends (GET "/").
// Everything else is a fragment that htmx swaps into it:
//   #toolbar        the toolbar (rendered here, inside the page)
//   #sheet-message  what an action said, in view whatever the grid's scroll
//   #table          filled with sheetTable() by the reload button on load
//   #modal          empty slot replaced by modal()
// plus the hidden sheet_id field that every request of the page carries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/live_trigger.h"
#include "sheets/sheet.h"

namespace dbsheet::views {

// What the page is written with besides its sheet and the saved sheets.
struct PageOptions {
  // The signed-in role, when not empty: the toolbar names it and offers to
  // sign out.
  std::string_view user;
  // What to add to the URL of a file under /static/ (its path there,
  // "vendor/htmx.min.js") so that a browser may keep it: a query naming the
  // file's version, which changes with the file. The page's own index.js
  // and index.css, and the icons, keep their plain URLs.
  std::function<std::string(std::string_view)> version;
  // The sheet's tables as readLiveTriggers gives them: the page's note
  // (#live-note) is written with it; without it the note asks for itself
  // once the page has loaded.
  const std::vector<LiveTriggerTable>* liveNote = nullptr;
  // The page size the limit box starts with, the one this reader keeps for
  // the sheet.
  int64_t limit = kDefaultLimit;
  // The sheet row (from 0) the first grid starts at: the page the address
  // names, so that a reload stays on it.
  int64_t offset = 0;
  // The sheet id the address named when no such sheet exists (0: none
  // named, or it exists): the page says it is gone.
  int64_t missingId = 0;
};

// Appends the whole page for `sheet` (an empty sheet, id 0, when the request
// names none). `sheets` lists every saved sheet for the "Open" menu, and for
// the start page of a page without a sheet, in the order they are to be
// shown. A page without a sheet says how to make one and lists the saved
// ones; a sheet whose base table is gone says so and offers what can be
// done (missingTable).
void index(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
           const PageOptions& options = {});

// Appends the toolbar's contents (the page wraps them in #toolbar): reload,
// Edit / Open / Insert menus, Help, the sheet's name field, Share and
// Delete. The entry of `sheets` whose id equals sheet.id is marked active.
// What needs a sheet's table is disabled until it has one, with a title
// that says so.
void toolbar(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
             std::string_view user = {});

// The parts of the toolbar that show the sheet's name, marked to replace
// themselves out of band (hx-swap-oob): the "Open" menu's entries and the
// Delete button, whose confirmation names the sheet. A rename is answered
// with them, so that no part of the page shows the old name.
void namedParts(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets);

// What the grid shows for a saved sheet whose base table is not in the
// database (dropped or renamed): which table, that the sheet keeps its
// joins and columns, and buttons to choose another table or delete the
// sheet.
void missingTable(std::string& out, const Sheet& sheet);

}  // namespace dbsheet::views
