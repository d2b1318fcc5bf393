// Handlers that show a sheet and change what it is built from: the page,
// the grid, the base table, the table and join dialog, the name.

#include <algorithm>

#include "common/log.h"
#include "common/show.h"
#include "common/text.h"
#include "db/db.h"
#include "server/access.h"
#include "server/server.h"
#include "server/static_files.h"
#include "sheets/count.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/live_trigger.h"
#include "sheets/privileges.h"
#include "sheets/rows.h"
#include "sheets/sheets.h"
#include "views/index.h"
#include "views/modal.h"
#include "views/pager.h"
#include "views/sheet.h"

namespace dbsheet::server {

void handleIndex(Sheet& sheet, Response& res, const Request& req) {
  std::string out;
  std::vector<SheetSummary> sheets;
  try {
    sheets = sheetSummaries();
  } catch (const db::Error& e) {
    logWarn("page without the list of sheets: {}", e.what());
  }
  // The live note comes with the page, not by a request of its own that
  // would reach the browser as it handles the first grid. A sheet that could
  // not be read leaves it to ask for itself.
  std::optional<std::vector<LiveTriggerTable>> live;
  if (sheet.id != 0 && sheet.table) {
    try {
      live = readLiveTriggers(sheet);
    } catch (const db::Error& e) {
      logWarn("page without its live note, which it asks for itself: {}", e.what());
    }
  }
  const bool signedIn = access::mode() == access::Mode::kSignin;
  const std::string role = signedIn ? db::actingRole() : std::string();
  views::PageOptions options;
  options.user = role;
  options.version = [](std::string_view file) { return versionQuery(kStaticDir, file); };
  options.liveNote = live ? &*live : nullptr;
  options.limit = keptLimit(req, sheet.id);
  // The address keeps the page shown (index.js), so that a reload stays
  // on it; one the grid would refuse starts at the first.
  if (sheet.id != 0) options.offset = getOffset(req).value_or(0);
  options.missingId = missingSheet(req, sheet);
  views::index(out, sheet, sheets, options);
  writeHTML(res, std::move(out));
  // A page load is the one answer a browser decodes by itself, and without
  // a charset it takes windows-1252: a sheet named "Ventes été" came back
  // as "Ventes Ã©tÃ©" and was saved so at the next rename. The fragments
  // htmx fetches are read as UTF-8 whatever the header says.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

void reRenderSheet(Sheet& sheet, int64_t limit, Response& res, const Request& req,
                   const std::optional<std::string>& notice, std::optional<int64_t> at) {
  if (sheet.tableFullName().empty()) return writeNoTable(sheet, res, req);
  std::optional<std::string> loadingErr = notice;
  std::vector<std::vector<Column>> cols;  // as the load laid the cells out
  // A new base table starts at its first page; every other change keeps
  // the user on the page they were looking at.
  const bool newTable = req.path == "/table" && req.method == "POST";
  const int64_t offset = at ? *at : newTable ? 0 : getOffset(req).value_or(0);
  bool loadedRows = true;
  if (auto loaded = loadRows(sheet, limit, offset, &cols); !loaded) {
    loadingErr = notice ? *notice + " " + loaded.error() : loaded.error();
    loadedRows = false;
  }
  if (loadedRows) markUnwritable(sheet, cols);
  const int64_t numCols = countCols(cols);
  // Only a page followed by more rows leaves the size of the sheet unknown;
  // the planner's estimate then stands in for it until asked to count.
  std::optional<int64_t> estimate, exact;
  if (loadedRows && sheet.morePages) {
    estimate = estimateRows(sheet);
    if (estimate && *estimate <= kSmallSheet) {
      if (auto n = countRows(sheet, kQuickCountMilliseconds)) exact = *n;
    }
  }
  std::string out;
  views::sheetTable(out, sheet, cols, numCols, loadingErr);
  if (loadedRows) {
    views::pager(out, sheet, limit, numCols + static_cast<int64_t>(sheet.extraCols.size()),
                 estimate, exact);
  }
  writeHTML(res, std::move(out));
}

void handleCount(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (sheet.tableFullName().empty()) return writeNoTable(sheet, res, req);
  // The statement to count is the grid's, filters included; the page it
  // is asked from comes back with the number in its footer (part=pager, the
  // page's button) or, for scripts, as words.
  const bool footer = req.form.get("part") == "pager";
  std::vector<std::vector<Column>> cols;
  if (auto loaded = loadRows(sheet, footer ? limit : 0, getOffset(req).value_or(0), &cols);
      !loaded) {
    return writeError(res, loaded.error());
  }
  auto n = countRows(sheet);
  logDebug("counted sheet {} for {}: {}", sheet.id, req.path, n ? std::to_string(*n) : n.error());
  std::string out;
  if (!footer) {
    appendEscaped(out, n ? views::groupedNumber(*n) + (*n == 1 ? " row" : " rows") : n.error());
    return writeHTML(res, std::move(out));
  }
  const int64_t numCols = countCols(cols) + static_cast<int64_t>(sheet.extraCols.size());
  if (n) {
    views::pager(out, sheet, limit, numCols, std::nullopt, *n);
  } else {
    views::pager(out, sheet, limit, numCols, estimateRows(sheet), std::nullopt, n.error());
  }
  writeHTML(res, std::move(out));
}

void reRenderFresh(int64_t sheetId, int64_t limit, Response& res, const Request& req) {
  auto sheet = sheetId == 0 ? std::nullopt : readSheet(sheetId);
  if (!sheet) return writeError(res, sheetId == 0 ? "No table name provided" : kSheetDeleted);
  reRenderSheet(*sheet, limit, res, req);
}

int64_t missingSheet(const Request& req, const Sheet& sheet) {
  if (sheet.id != 0) return 0;
  auto named = parseInt(req.form.get("sheet_id"));
  return named && *named != 0 ? *named : 0;
}

void writeNoTable(const Sheet& sheet, Response& res, const Request& req) {
  if (sheet.id != 0) {
    // The sheet is there, its table is not: that is what the grid shows.
    std::string out = "<tbody><tr><td>";
    views::missingTable(out, sheet);
    out += "</td></tr></tbody>";
    return writeHTML(res, std::move(out));
  }
  // A sheet deleted since the page was loaded is refused before (withSheet).
  if (missingSheet(req, sheet) != 0) return writeError(res, kSheetDeleted);
  writeError(res, "No table name provided");
}

void handleSetTable(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (req.method == "POST") {
    std::string name = req.form.get("table_name");
    if (name.empty()) return writeError(res, "No table name provided");
    // setTable leaves `sheet` as saved: no need to read it again.
    if (auto done = setTable(sheet, name); !done) return writeError(res, done.error());
  }
  reRenderSheet(sheet, limit, res, req);
}

namespace {

using views::FkeyOptions;

// Every key of every instance's table: a key may be followed from each
// instance that holds it (fkeySelect leaves out the ones in use).
FkeyOptions optionMap(const Sheet& sheet) {
  FkeyOptions options;
  for (size_t position = 0; position < sheet.tableNames.size(); ++position) {
    auto& entry = options[sheet.tableNames[position]];
    auto t = TableMap::find(instanceTable(sheet, position));
    if (!t) continue;
    t->loadConstraints(nullptr);  // a sheet loaded at start-up may not have read them yet
    for (auto& [oid, fkey] : t->fkeys()) entry.emplace(oid, fkey);
  }
  return options;
}

// A join select's value: a key's oid, and after "@" the table position it
// starts from when it is not the first holding the key.
struct JoinChoice {
  int64_t oid = 0;
  std::optional<int64_t> from;
};

std::optional<JoinChoice> parseJoinChoice(const std::string& value) {
  auto at = value.find('@');
  auto oid = parseInt(value.substr(0, at));
  if (!oid) return std::nullopt;
  if (at == std::string::npos) return JoinChoice{*oid, std::nullopt};
  auto from = parseInt(value.substr(at + 1));
  if (!from) return std::nullopt;
  return JoinChoice{*oid, *from};
}

}  // namespace

void handleModal(Sheet& sheet, Response& res, const Request& req) {
  // Opening the dialog reads the list of tables and the keys of the sheet's
  // tables afresh: they may have changed since this process last looked.
  if (req.method != "POST") {
    loadTables();
    for (const auto& name : sheet.tableNames) {
      if (auto t = TableMap::find(name)) t->forget();
    }
  }
  // Each instance's keys are offered, so the dialog needs the instances.
  layOutInstances(sheet);
  std::string tableName = req.form.get("table_name");
  if (!tableName.empty()) {
    if (auto done = setTable(sheet, tableName); !done) return writeError(res, done.error());
    loadJoins(sheet);
  }
  auto tableNames = readable(TableMap::names());  // ascending by byte value
  // Views are marked as such in the list.
  std::map<std::string, std::string> notes;
  for (const auto& name : tableNames) {
    if (auto t = TableMap::find(name); t && !kindNote(t->kind()).empty()) {
      notes.emplace(name, kindNote(t->kind()));
    }
  }
  auto options = optionMap(sheet);
  bool addJoin = req.form.has("add_join");
  if (addJoin || req.method != "POST") {
    logDebug("Available fkeys: {}", show(options));
    std::string out;
    views::modal(out, sheet, tableNames, options, addJoin, notes);
    return writeHTML(res, std::move(out));
  }

  // Apply the fkey-<n> fields in ascending order of n.
  struct JoinField {
    int64_t n;
    std::string rest;  // the name after "fkey-"
    std::string value;
  };
  std::vector<JoinField> joinFields;
  for (auto& [name, value] : req.form.fields()) {
    if (name.rfind("fkey-", 0) != 0) continue;
    std::string rest = name.substr(5);
    auto n = parseInt(rest);
    if (!n) return writeError(res, "Invalid key " + rest);
    joinFields.push_back({*n, rest, value});
  }
  std::stable_sort(joinFields.begin(), joinFields.end(),
                   [](const auto& a, const auto& b) { return a.n < b.n; });
  for (auto& [n, rest, value] : joinFields) {
    // "None": the join goes, and the ones after it with it.
    if (value.empty() && sheet.table) {
      if (auto done = removeJoins(sheet, n); !done) return writeError(res, done.error());
      continue;
    }
    auto choice = parseJoinChoice(value);
    if (!choice) return writeError(res, "Invalid integer " + value);
    // The dialog only ever sends positions up to one past the last join.
    if (n < 0 || n > static_cast<int64_t>(sheet.joinOids.size())) {
      return writeError(res, "Invalid key " + rest);
    }
    // Without a base table no table holds the key: setJoin says so.
    if (auto done = setJoin(sheet, n, choice->oid, choice->from); !done) {
      if (done.error() == kChangedMeanwhile) return writeError(res, done.error());
      return writeError(res, "No such fkey " + value);
    }
  }
  std::string out;
  views::modal(out, sheet, tableNames, options, false, notes);
  writeHTML(res, std::move(out));
}

void handleSetName(Sheet& sheet, Response& res, const Request& req) {
  sheet.name = req.form.get("name");
  if (!fitsMetadataText(sheet.name)) {
    return writeError(res, "Sheet names can be at most 255 characters long");
  }
  // A saved sheet whose table was dropped since keeps its row and can be
  // named; one never saved has nothing to name.
  if (!sheet.table && sheet.id == 0) {
    return writeError(res, "This sheet has no table yet: choose one under Tables & Joins first");
  }
  // Deleted between reading it and naming it.
  if (!saveSheetName(sheet.id, sheet.name)) return writeError(res, kSheetDeleted);
  // Every part of the toolbar that names the sheet, renamed with it (the
  // field itself swaps nothing).
  std::string out;
  views::namedParts(out, sheet, sheetSummaries());
  writeHTML(res, std::move(out));
}

void handleDeleteSheet(Response& res, const Request& req) {
  if (req.method != "POST") {
    res.status = 405;
    res.set_header("Allow", "POST");
    return;
  }
  auto id = parseInt(req.form.get("sheet_id"));
  if (!id) return writeError(res, id.error());
  // Deleting what is already gone is done as well: a second click, or a
  // second page open on the same sheet.
  if (!deleteSheet(*id)) logf("Sheet {} to delete is gone already", *id);
  std::string next = "/";
  if (auto rest = sheetSummaries(); !rest.empty()) {
    next = "/?sheet_id=" + std::to_string(rest.front().id);
  }
  res.status = 204;
  res.set_header("HX-Redirect", next);
}

}  // namespace dbsheet::server
