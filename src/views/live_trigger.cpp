/*
 * Writes the HTML of the dialog that offers a notification trigger for a sheet's tables, and of
 * the page's note naming the tables that have it. Both are drawn from the same list of tables and
 * appended to the caller's string, with no state kept between calls. The dialog ends by appending
 * the note too, so one answer brings both up to date. Nothing is installed here: the buttons only
 * post to /live-trigger.
 */
#include "views/live_trigger.h"

#include "common/text.h"
#include "views/html.h"

namespace dbsheet::views {

namespace {

void tableList(std::string& out, const std::vector<LiveTriggerTable>& tables) {
  out += "<ul class=\"live-trigger-tables\">";
  for (const auto& t : tables) {
    out += "<li><code>";
    appendEscaped(out, t.table);
    out += "</code>: ";
    // Tested before installed, so a table that cannot have the trigger reads as a view whatever
    // its other flag says.
    if (!t.possible) {
      out += "a view, which cannot have it; its changes show as a hint";
    } else if (t.installed) {
      out += "<strong>installed</strong>: outside changes show live";
    } else {
      out += "not installed: outside changes show as a hint";
    }
    out += "</li>";
  }
  out += "</ul>";
}

}  // namespace

void liveTriggerDialog(std::string& out, int64_t sheetId,
                       const std::vector<LiveTriggerTable>& tables,
                       const LiveTriggerOutcome& outcome) {
  // Gathered separately, as a sheet can be mixed: with one table installed and another not, both
  // buttons appear.
  bool anyPossible = false, anyInstalled = false;
  for (const auto& t : tables) {
    anyPossible = anyPossible || t.possible;
    anyInstalled = anyInstalled || t.installed;
  }
  // Target, swap and values sit on the wrapper because htmx lets the buttons inherit them: for
  // sheet 7, either button posts sheet_id 7 with its own "do" value.
  out +=
      "<div id=\"modal\" class=\"modal is-active\" onclick=\"event.stopPropagation()\">"
      "<div id=\"live-trigger\" class=\"modal-content box content\" hx-target=\"#modal\" "
      "hx-swap=\"outerHTML\" hx-vals=\"{&#34;sheet_id&#34;: ";
  html::appendInt(out, sheetId);
  out +=
      "}\"><h2 class=\"title is-5\">Show outside changes live</h2>"
      "<p>Changes made through dbsheet show on every open page at once. Changes made "
      "outside it (psql, another application) show only as a hint to refresh, found by "
      "reading PostgreSQL's statistics every few seconds. To show them live too, dbsheet "
      "can add a trigger to each table of this sheet:</p>";
  tableList(out, tables);
  out +=
      "<p>What it adds: a function <code>gridmeta.live_notify()</code> in dbsheet's own "
      "schema and, on each table, a trigger <code>dbsheet_live</code> that runs after every "
      "INSERT, UPDATE, DELETE and TRUNCATE statement, once per statement, and sends a "
      "notification (<code>pg_notify('dbsheet_live', ...)</code>) naming the table. It reads "
      "no rows and changes nothing; each statement that changes the table pays for one "
      "notification, sent when its transaction commits. Adding it takes the TRIGGER "
      "privilege on each table (its owner has it); removing it takes ownership. Either is "
      "done for all tables of the sheet or none.</p>";
  if (!outcome.message.empty()) {
    out += outcome.failed ? "<p class=\"notification is-danger is-light\" role=\"alert\">"
                          : "<p class=\"notification is-success is-light\">";
    appendEscaped(out, outcome.message);
    out += "</p>";
  }
  out += "<div class=\"flex full-width mt center\">";
  if (anyPossible) {
    out +=
        "<button hx-post=\"/live-trigger\" name=\"do\" value=\"install\" "
        "class=\"button is-primary\">Add the trigger</button>";
  }
  if (anyInstalled) {
    out +=
        "<button hx-post=\"/live-trigger\" name=\"do\" value=\"remove\" "
        "hx-confirm=\"Remove the dbsheet_live trigger from the tables of this sheet? Outside "
        "changes will then show only as a hint.\" class=\"button\">Remove the trigger</button>";
  }
  out += "</div></div><button class=\"modal-close\" aria-label=\"close\"></button></div>";
  // Comes after the modal's closing div, as a sibling: htmx puts it in the page by its id, while
  // the dialog goes to #modal.
  liveTriggerNote(out, tables, NoteSwap::kOutOfBand);
}

void liveTriggerNote(std::string& out, const std::vector<LiveTriggerTable>& tables, NoteSwap swap) {
  // Written even when no table is installed: the empty span clears an outdated note and keeps the
  // id for the next swap to find.
  out += "<span id=\"live-note\" class=\"live-note\"";
  if (swap == NoteSwap::kOutOfBand) out += " hx-swap-oob=\"true\"";
  out += ">";
  // Still true after the loop if nothing was listed, which also drops the sentence's ending. With
  // a and c installed but not b, the text names "a, c".
  bool first = true;
  for (const auto& t : tables) {
    if (!t.installed) continue;
    out += first ? "Changes made outside dbsheet to " : ", ";
    appendEscaped(out, t.table);
    first = false;
  }
  if (!first) out += " show live (trigger dbsheet_live).";
  out += "</span>";
}

}  // namespace dbsheet::views
