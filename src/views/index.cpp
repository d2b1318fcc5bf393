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

void openEntry(std::string& out, const SheetSummary& entry, int64_t currentId) {
  out += "<a href=\"/?sheet_id=";
  html::appendInt(out, entry.id);
  out += "\" class=\"dropdown-item";
  if (entry.id == currentId) out += " is-active";
  out += "\">";
  appendEscaped(out, entry.visibleName);
  // Names alone ("Untitled Sheet" after "Untitled Sheet") do not say what a
  // sheet shows.
  // Entities rather than the characters: the page names no charset.
  if (!entry.tableName.empty()) {
    out += " &mdash; ";
    appendEscaped(out, entry.tableName);
  }
  out += " - ";
  html::appendInt(out, entry.id);
  out += "</a>";
}

}  // namespace

void index(std::string& out, const Sheet& sheet, const std::vector<SheetSummary>& sheets,
           std::string_view user, const std::function<std::string(std::string_view)>& version,
           const std::vector<LiveTriggerTable>* liveNote, int64_t limit) {
  auto url = [&](std::string_view file) {
    out += "/static/";
    out += file;
    if (version) appendEscaped(out, version(file));
  };
  auto script = [&](std::string_view file) {
    out += "<script src=\"";
    url(file);
    out += "\"></script>";
  };
  out += "<!doctype html><html><head>";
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
  toolbar(out, sheet, sheets, user);
  out +=
      "</div><div class=\"scrollable\" hx-target=\"#table\" hx-ext=\"response-targets\">"
      "<table id=\"table\" hx-trigger=\"click\"></table>"
      "<div id=\"limit-row\" class=\"flex center scrolling-content-container\"><label>"
      "Rows per page <input name=\"limit\" inputmode=\"numeric\" pattern=\"[0-9]*\" value=\"";
  html::appendInt(out, limit);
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
    if (liveNote) {
      liveTriggerNote(out, *liveNote, NoteSwap::kInPlace);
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
  out +=
      "<div class=\"toolbar-group\">"
      "<button hx-get=\"/table\" hx-target=\"#table\" hx-trigger=\"click,load\"";
  if (sheet.tableFullName().empty()) out += " disabled";
  out += "><img src=\"/static/icons/cached_FILL0_wght400_GRAD0_opsz24.svg\"></button>";

  out += kMenuStart;
  out += "Edit";
  out += kMenuItemsStart;
  out +=
      "<a hx-get=\"/modal\" hx-target=\"#modal\" hx-swap=\"outerHTML\" class=\"dropdown-item\">"
      "Tables & Joins"
      "</a><a hx-post=\"/unhide-columns\" hx-target=\"#table\" class=\"dropdown-item\">"
      "Show All Columns"
      "</a><a hx-post=\"/clear-filters\" hx-target=\"#table\" class=\"dropdown-item\">"
      "Clear All Filters"
      "</a><a hx-get=\"/live-trigger\" hx-target=\"#modal\" hx-swap=\"outerHTML\" "
      "class=\"dropdown-item\">Show Outside Changes Live</a>";
  out += kMenuEnd;

  out += kMenuStart;
  out += "Open";
  out += kMenuItemsStart;
  // hx-include="unset" drops the page's sheet_id: the dialog starts a new sheet.
  out +=
      "<a hx-get=\"/modal\" hx-target=\"#modal\" hx-swap=\"outerHTML\" hx-include=\"unset\" "
      "class=\"dropdown-item\">+ New</a>";
  for (const SheetSummary& entry : sheets) openEntry(out, entry, sheet.id);
  out += kMenuEnd;

  // A plain link: the answer is a download (Content-Disposition), so the
  // page stays as it is.
  if (sheet.tableFullName().empty()) {
    out += "<button disabled>Export</button>";
  } else {
    out += "<a id=\"export\" href=\"/export?sheet_id=";
    html::appendInt(out, sheet.id);
    out += "\" download>Export</a>";
  }

  out += kMenuStart;
  out += "Insert";
  out += kMenuItemsStart;
  out +=
      "<a hx-get=\"/new-row\" hx-target=\"tbody\" hx-swap=\"afterbegin\" class=\"dropdown-item\">"
      "Row"
      "</a><a hx-post=\"/add-column\" hx-target=\"#table\" hx-trigger=\"click\" "
      "class=\"dropdown-item\">Column</a>";
  out += kMenuEnd;

  out +=
      "<button hx-get=\"/static/help.html\" hx-target=\"body\" hx-swap=\"beforeend\">Help</button>"
      "</div>";

  out += "<div class=\"toolbar-group\"><input hx-post=\"/set-name\" name=\"name\" value=\"";
  appendEscaped(out, sheet.visibleName());
  out += "\"></div>";

  out += "<div class=\"toolbar-group\"><button disabled>Share</button>";
  // A sheet whose table is gone can be deleted too: only the id is needed.
  out += "<button hx-post=\"/delete-sheet\" hx-confirm=\"Delete the sheet &ldquo;";
  appendEscaped(out, sheet.visibleName());
  out += "&rdquo; with its extra columns? This cannot be undone.\"";
  if (sheet.id == 0) out += " disabled";
  out += ">Delete</button></div>";

  if (!user.empty()) {
    // A plain form: signing out leaves the page for the sign-in page.
    out += "<div class=\"toolbar-group\" id=\"signed-in\">";
    appendEscaped(out, user);
    out += "<form method=\"post\" action=\"/signout\"><button>Sign out</button></form></div>";
  }
}

}  // namespace dbsheet::views
