// The page shell: the one complete HTML document the server sends (GET "/").
// Everything else is a fragment that htmx swaps into it:
//   #toolbar  the toolbar (rendered here, inside the page)
//   #table    filled with sheetTable() by the reload button on load
//   #modal    empty slot replaced by modal()
// plus the hidden sheet_id field that every request of the page carries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/live_trigger.h"
#include "sheets/sheet.h"

namespace dbsheet::views {

// Appends the whole page for `sheet` (an empty sheet, id 0, when the request
// names none). `sheets` lists every saved sheet for the "Open" menu, in the
// order they are to be shown.
// `user`, when not empty, is the signed-in role: the toolbar names it and
// offers to sign out.
// `version`, when given, says what to add to the URL of a file under
// /static/ (its path there, "vendor/htmx.min.js") so that a browser may keep
// it: a query naming the file's version, which changes with the file. The
// page's own index.js and index.css, and the icons, keep their plain URLs.
// `liveNote`, when given, is the sheet's tables as readLiveTriggers gives
// them: the page's note (#live-note) is written with it; without it the
// note asks for itself once the page has loaded. `limit` is the page size
// the limit box starts with, the one this reader keeps for the sheet.
void index(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
           std::string_view user = {},
           const std::function<std::string(std::string_view)>& version = {},
           const std::vector<LiveTriggerTable>* liveNote = nullptr, int64_t limit = kDefaultLimit);

// Appends the toolbar's contents (the page wraps them in #toolbar): reload,
// Edit / Open / Insert menus, Help, the sheet's name field and Share.
// The entry of `sheets` whose id equals sheet.id is marked active.
void toolbar(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
             std::string_view user = {});

}  // namespace dbsheet::views
