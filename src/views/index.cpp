#include "views/index.h"

#include "common/text.h"
#include "views/html.h"
#include "views/live_trigger.h"

namespace dbsheet::views {

namespace {

// Local copies of htmx 1.9.5, its extensions and Bulma 0.9.4, put there by
// scripts/vendor; paths under /static/.
constexpr std::string_view kHtmx = "vendor/htmx.min.js";
constexpr std::string_view kResponseTargets = "vendor/response-targets.js";
constexpr std::string_view kSse = "vendor/sse.js";
constexpr std::string_view kBulma = "vendor/bulma.min.css";

// All three menus share this trigger, aria-controls included.
constexpr std::string_view kMenuStart =
    "<div class=\"dropdown is-hoverable\"><div class=\"dropdown-trigger\">"
    "<button aria-haspopup=\"true\" aria-controls=\"dropdown-menu\">";
constexpr std::string_view kMenuItemsStart =
    "</button></div><div class=\"dropdown-menu\"><div class=\"dropdown-content\">";
constexpr std::string_view kMenuEnd = "</div></div></div>";

// The title of what needs the sheet's table, where there is none.
constexpr std::string_view kNeedsTable = "Open a sheet, or make one, first";

void openEntry(std::string& out, const SheetSummary& entry, int64_t currentId) {
  out += "<a href=\"/?sheet_id=";
  html::appendInt(out, entry.id);
  out += "\" class=\"dropdown-item";
  if (entry.id == currentId) out += " is-active";
  out += "\">";
  appendEscaped(out, entry.visibleName);
  // Names alone ("Untitled Sheet" after "Untitled Sheet") do not say what a
  // sheet shows.
  // Entities rather than the characters, as everywhere in the page.
  if (!entry.tableName.empty()) {
    out += " &mdash; ";
    appendEscaped(out, entry.tableName);
  }
  out += " - ";
  html::appendInt(out, entry.id);
  out += "</a>";
}

// The entries of the "Open" menu: "+ New", then every saved sheet.
void openEntries(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
                 std::string_view oob) {
  out += "<div class=\"dropdown-content\" id=\"open-entries\"";
  out += oob;
  // hx-include="unset" drops the page's sheet_id: the dialog starts a new sheet.
  out +=
      "><a hx-get=\"/modal\" hx-target=\"#modal\" hx-swap=\"outerHTML\" hx-include=\"unset\" "
      "class=\"dropdown-item\">+ New</a>";
  for (const SheetSummary& entry : sheets) openEntry(out, entry, sheet.id);
  out += "</div>";
}

// What deletes the sheet, after asking. A sheet whose table is gone can be
// deleted too: only the id is needed.
void deleteRequest(std::string& out, const Sheet& sheet) {
  out += " hx-post=\"/delete-sheet\" hx-confirm=\"Delete the sheet &ldquo;";
  appendEscaped(out, sheet.visibleName());
  out += "&rdquo; with its extra columns? This cannot be undone.\"";
}

void deleteButton(std::string& out, const Sheet& sheet, std::string_view oob) {
  out += "<button id=\"delete-sheet\"";
  out += oob;
  deleteRequest(out, sheet);
  if (sheet.id == 0) out += " disabled";
  out += ">Delete</button>";
}

constexpr std::string_view kOutOfBand = " hx-swap-oob=\"true\"";

// A menu entry that needs the sheet's table: without one it sends nothing
// and says why on hover.
void menuEntry(std::string& out, bool enabled, std::string_view attributes,
               std::string_view label) {
  if (enabled) {
    out += "<a ";
    out += attributes;
    out += " class=\"dropdown-item\">";
  } else {
    out += "<a class=\"dropdown-item is-disabled\" aria-disabled=\"true\" title=\"";
    out += kNeedsTable;
    out += "\">";
  }
  out += label;
  out += "</a>";
}

// The start page: how to make a sheet, and the saved ones to open.
void startPanel(std::string& out, const std::vector<SheetSummary>& sheets, int64_t missingId) {
  out += "<div id=\"start\" class=\"start-panel content\">";
  if (missingId != 0) {
    out += "<p class=\"notification is-warning is-light\" role=\"alert\">There is no sheet ";
    html::appendInt(out, missingId);
    out += ": it was deleted, or never made.</p>";
  }
  out +=
      "<h1 class=\"title is-5\">No sheet is open</h1>"
      "<p>A sheet shows a table of this database as a grid that you can sort, filter and "
      "edit, with further tables joined to it through their foreign keys and columns of "
      "formulas of your own.</p>"
      // The button on a line of its own: beside the text it wrapped it
      // around itself.
      "<p class=\"buttons\"><button class=\"button is-primary\" hx-get=\"/modal\" "
      "hx-target=\"#modal\" hx-swap=\"outerHTML\" hx-include=\"unset\">New sheet</button></p>"
      "<p>It asks for the sheet's table; Ok opens the sheet. <strong>Open &gt; + New</strong> in "
      "the toolbar does the same.</p>";
  if (sheets.empty()) {
    out += "<p>There are no saved sheets yet.</p>";
  } else {
    out += "<h2 class=\"title is-6\">Saved sheets</h2><ul class=\"start-sheets\">";
    for (const SheetSummary& entry : sheets) {
      out += "<li><a href=\"/?sheet_id=";
      html::appendInt(out, entry.id);
      out += "\">";
      appendEscaped(out, entry.visibleName);
      out += "</a>";
      if (!entry.tableName.empty()) {
        out += " &mdash; ";
        appendEscaped(out, entry.tableName);
      }
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</div>";
}

}  // namespace

void index(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
           const PageOptions& options) {
  auto url = [&](std::string_view file) {
    out += "/static/";
    out += file;
    if (options.version) appendEscaped(out, options.version(file));
  };
  auto script = [&](std::string_view file) {
    out += "<script src=\"";
    url(file);
    out += "\"></script>";
  };
  // A tab, a bookmark and the browser's history name the sheet.
  out += "<!doctype html><html><head><title>";
  if (sheet.id != 0) {
    appendEscaped(out, sheet.visibleName());
    out += " &mdash; ";
  }
  out += "dbsheet</title>";
  script(kHtmx);
  script(kResponseTargets);
  script(kSse);
  out += "<script src=\"/static/index.js\"></script>";
  script("page.js");  // the page's other scripts, joined by the server
  out += "<link rel=\"stylesheet\" href=\"";
  url(kBulma);
  out +=
      "\"><link rel=\"stylesheet\" href=\"/static/index.css\"></head>"
      "<body hx-include=\"[name=sheet_id]\"><div id=\"toolbar\">";
  toolbar(out, sheet, sheets, options.user);
  // Outside the scrolling grid, so that what an action says is in view
  // wherever the grid is scrolled to.
  out +=
      "</div><div id=\"message-bar\"><div id=\"sheet-message\" role=\"alert\"></div>"
      "<button class=\"delete\" aria-label=\"close\"></button></div>"
      "<div class=\"scrollable\" hx-target=\"#table\" hx-ext=\"response-targets\">";
  if (sheet.id == 0) {
    startPanel(out, sheets, options.missingId);
  } else if (!sheet.table) {
    missingTable(out, sheet);
  }
  out += "<table id=\"table\" hx-trigger=\"click\"";
  // The page the address names; index.js sends it with the first grid's
  // request, the grid's footer with every later one.
  if (options.offset > 0) {
    out += " data-offset=\"";
    html::appendInt(out, options.offset);
    out += '"';
  }
  out +=
      "></table>"
      "<div id=\"limit-row\" class=\"flex center scrolling-content-container\"><label>"
      "Rows per page <input name=\"limit\" inputmode=\"numeric\" pattern=\"[0-9]*\" value=\"";
  html::appendInt(out, options.limit);
  out +=
      "\" hx-get=\"/table\" hx-target-400=\"#limit-err\"></label>"
      "<span id=\"limit-err\"></span></div></div><div id=\"modal\"></div>"
      "<input name=\"sheet_id\" type=\"hidden\" value=\"";
  html::appendInt(out, sheet.id);
  out += "\">";
  // The page's event stream (live.js): what others change shows here.
  if (sheet.id != 0) {
    out += "<div id=\"live\" hx-ext=\"sse\" sse-connect=\"/live?sheet_id=";
    html::appendInt(out, sheet.id);
    out += "\"><span id=\"live-change\" hx-trigger=\"sse:change\"></span>";
    // The note says where outside changes show live (live trigger).
    if (options.liveNote) {
      liveTriggerNote(out, *options.liveNote, NoteSwap::kInPlace);
    } else {
      out +=
          "<span id=\"live-note\" hx-get=\"/live-trigger?part=note\" hx-trigger=\"load\" "
          "hx-swap=\"outerHTML\"></span>";
    }
    out += "</div>";
  }
  out += "</body></html>";
}

void toolbar(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
             std::string_view user) {
  const bool hasTable = !sheet.tableFullName().empty();
  out +=
      "<div class=\"toolbar-group\">"
      "<button hx-get=\"/table\" hx-target=\"#table\"";
  // htmx fires "load" on a disabled button too: without a table it asked
  // for a grid that can only be refused, and the refusal showed.
  out += hasTable ? " hx-trigger=\"click,load\"" : " hx-trigger=\"click\" disabled";
  out += "><img src=\"/static/icons/cached_FILL0_wght400_GRAD0_opsz24.svg\"></button>";

  out += kMenuStart;
  out += "Edit";
  out += kMenuItemsStart;
  out +=
      "<a hx-get=\"/modal\" hx-target=\"#modal\" hx-swap=\"outerHTML\" class=\"dropdown-item\">"
      "Tables & Joins</a>";
  menuEntry(out, hasTable, "hx-post=\"/unhide-columns\" hx-target=\"#table\"", "Show All Columns");
  menuEntry(out, hasTable, "hx-post=\"/clear-filters\" hx-target=\"#table\"", "Clear All Filters");
  menuEntry(out, hasTable, "hx-get=\"/live-trigger\" hx-target=\"#modal\" hx-swap=\"outerHTML\"",
            "Show Outside Changes Live");
  out += kMenuEnd;

  out += kMenuStart;
  out += "Open";
  out += "</button></div><div class=\"dropdown-menu\">";
  openEntries(out, sheet, sheets, {});
  out += "</div></div>";

  // A plain link: the answer is a download (Content-Disposition), so the
  // page stays as it is.
  if (!hasTable) {
    out += "<button disabled>Export</button>";
  } else {
    out += "<a id=\"export\" href=\"/export?sheet_id=";
    html::appendInt(out, sheet.id);
    out += "\" download>Export</a>";
  }

  out += kMenuStart;
  out += "Insert";
  out += kMenuItemsStart;
  menuEntry(out, hasTable, "hx-get=\"/new-row\" hx-target=\"tbody\" hx-swap=\"afterbegin\"", "Row");
  menuEntry(out, hasTable, "hx-post=\"/add-column\" hx-target=\"#table\" hx-trigger=\"click\"",
            "Column");
  out += kMenuEnd;

  out +=
      "<button hx-get=\"/static/help.html\" hx-target=\"body\" hx-swap=\"beforeend\">Help</button>"
      "</div>";

  // A page without a sheet has nothing to name.
  out += "<div class=\"toolbar-group\"><input hx-post=\"/set-name\" hx-swap=\"none\" name=\"name\"";
  if (sheet.id == 0) {
    out += " disabled placeholder=\"No sheet is open\" value=\"\"></div>";
  } else {
    out += " value=\"";
    appendEscaped(out, sheet.visibleName());
    out += "\"></div>";
  }

  // Share copies the sheet's address (index.js): sheets are shared by
  // everyone who uses this dbsheet, so the address is all another needs.
  out += "<div class=\"toolbar-group\"><button id=\"share\"";
  if (sheet.id == 0) {
    out += " disabled title=\"";
    out += kNeedsTable;
    out += '"';
  } else {
    out += " title=\"Copy the address of this sheet, for others to open it\"";
  }
  out += ">Share</button>";
  deleteButton(out, sheet, {});
  out += "</div>";

  if (!user.empty()) {
    // A plain form: signing out leaves the page for the sign-in page.
    out += "<div class=\"toolbar-group\" id=\"signed-in\">";
    appendEscaped(out, user);
    out += "<form method=\"post\" action=\"/signout\"><button>Sign out</button></form></div>";
  }
}

void namedParts(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets) {
  openEntries(out, sheet, sheets, kOutOfBand);
  deleteButton(out, sheet, kOutOfBand);
}

void missingTable(std::string& out, const Sheet& sheet) {
  out +=
      "<div id=\"missing-table\" class=\"start-panel content\" role=\"alert\">"
      "<h1 class=\"title is-5\">The table of this sheet is gone</h1><p>This sheet shows ";
  if (sheet.tableNames.empty()) {
    out += "a table";
  } else {
    out += "<code>";
    appendEscaped(out, sheet.tableNames.front());
    out += "</code>";
  }
  out +=
      ", which is no longer in the database: it was dropped or renamed. The sheet keeps its "
      "column settings and formula columns, and shows the table again if a table of that name "
      "comes back. You can also give the sheet another table, or delete it.</p><p "
      "class=\"buttons\">"
      "<button class=\"button is-primary\" hx-get=\"/modal\" hx-target=\"#modal\" "
      "hx-swap=\"outerHTML\">Choose another table</button>"
      "<button class=\"button\"";
  deleteRequest(out, sheet);
  out += ">Delete this sheet</button></p></div>";
}

}  // namespace dbsheet::views
