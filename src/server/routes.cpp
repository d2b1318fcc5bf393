// Routing: every request goes through one dispatcher that matches the path
// against the route table (exact paths, the "/static/" subtree, "/" for
// everything else), builds the form, refuses cross-site writes, and turns
// an exception into a logged 500.

#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "db/db.h"
#include "server/access.h"
#include "server/compress.h"
#include "server/intake.h"
#include "server/live.h"
#include "server/live_trigger.h"
#include "server/ops.h"
#include "server/server.h"
#include "server/slots.h"
#include "server/static_files.h"
#include "server/values.h"
#include "sheets/sheets.h"

namespace dbsheet::server {

namespace {

// Whether a request changes saved data. Asked of the route whatever the
// method: a GET from another site (an <img>, a link) reaches the handler
// as well as a POST does.
using WritesTest = bool (*)(const Request&);

bool reads(const Request&) { return false; }
bool writes(const Request&) { return true; }
bool posts(const Request& req) { return req.method == "POST"; }

// The dialog saves the sheet's table and joins when it carries a choice.
bool choosesTables(const Request& req) {
  if (req.form.has("table_name")) return true;
  for (auto& [name, _] : req.form.fields()) {
    if (name.starts_with("fkey-")) return true;
  }
  return false;
}

using Change = live::Note::Kind;

struct Route {
  std::string path;
  Handler handler;
  WritesTest writes;
  // What the other open pages of the sheet hear when a write succeeds.
  std::optional<Change> announces = std::nullopt;
};

const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes = {
      {"/modal", withSheet(handleModal, false), choosesTables, Change::kSheet},
      // A POST chooses the sheet's table; a GET reads the grid.
      {"/table", withSheetAndLimit(handleSetTable), posts, Change::kSheet},
      {"/count", withSheetAndLimit(handleCount), reads},
      {"/new-row", withSheetAndLimit(handleNewRow, Check::kVersion), reads},
      {"/add-row", withSheetAndLimit(handleAddRow, Check::kVersion), writes, Change::kRows},
      {"/add-column", withSheetAndLimit(handleAddCol), writes, Change::kSheet},
      {"/rename-column", withSheetAndLimit(handleRenameCol, Check::kVersion), writes,
       Change::kSheet},
      {"/delete-column", withSheetAndLimit(handleDeleteCol, Check::kVersion), writes,
       Change::kSheet},
      {"/set-column-prefs", withSheetAndLimit(handleSetColPref), writes, Change::kSheet},
      {"/unhide-columns", withSheetAndLimit(handleUnhideCols), writes, Change::kSheet},
      {"/clear-filters", withSheetAndLimit(handleClearFilters), writes, Change::kSheet},
      {"/set-cell", withSheet(handleSetCell, true, Check::kVersion), writes, Change::kRows},
      {"/paste", withSheetAndLimit(handlePaste, Check::kVersion), writes, Change::kRows},
      {"/set-extra-cell", withSheetAndLimit(handleSetExtraCell, Check::kVersion), writes,
       Change::kSheet},
      {"/set-name", withSheet(handleSetName, true), writes, Change::kSheet},
      {"/fill-column-down", withSheetAndLimit(handleFillColumnDown, Check::kVersion), writes,
       Change::kSheet},
      {"/export", withSheet(handleExport, true), reads},
      // A whole value: its editor, its bytes, and writing it.
      {"/cell", withSheet(handleCellEditor, true), reads},
      {"/cell-download", withSheet(handleCellDownload, true), reads},
      {"/save-cell", withSheet(handleSaveCell, true, Check::kVersion), writes, Change::kRows},
      {"/cell-upload", withSheet(handleCellUpload, true, Check::kVersion), writes, Change::kRows},
      // Not version-checked: the sheet is deleted whatever its joins became.
      {"/delete-sheet", handleDeleteSheet, writes, Change::kSheet},
      // Signing in and out: a GET shows the form.
      {"/signin", access::handleSignin, posts},
      {"/signout", access::handleSignout, writes},
      // Outside changes shown live: a GET explains, a POST adds or removes
      // the trigger (nothing a page shows changes).
      {"/live-trigger", withSheet(handleLiveTrigger, true), posts},
      // What a live page fetches when told of a change: the grid, one render
      // shared by the pages that ask alike at once.
      {"/live-table", live::handleLiveTable, reads},
      // The page's event stream: holds a worker, not a handler slot.
      {"/live", live::handleLive, reads},
  };
  return routes;
}

const Route* findRoute(const std::string& path) {
  for (auto& r : routeTable()) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// A request to `route` (nullptr: the page) that changes data must come from
// a page of this server: a browser marks requests from other sites with
// Sec-Fetch-Site or a foreign Origin. "none" (typed into the address bar,
// a bookmark, a link from another program) is no page of this server
// either.
bool crossSite(const httplib::Request& raw, const Request& req, const Route* route) {
  bool safeMethod = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (safeMethod && !(route && route->writes(req))) return false;
  std::string site = raw.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return true;
  std::string origin = raw.get_header_value("Origin");
  if (!origin.empty()) {
    auto scheme = origin.find("://");
    std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    if (host != raw.get_header_value("Host")) return true;
  }
  return false;
}

// The page itself. It still shows while the database is away: the grid's
// own request then says what is wrong.
void servePage(Response& res, const Request& req) {
  std::expected<Sheet, std::string> sheet;
  try {
    sheet = getSheet(req, false);
  } catch (const db::Error& e) {
    logWarn("page without its sheet: {}", e.what());
    sheet = Sheet{};
    if (auto id = parseInt(req.form.get("sheet_id"))) sheet->id = *id;
  }
  if (!sheet) return writeError(res, sheet.error());
  handleIndex(*sheet, res, req);
}

void answerFailed(Response& res) {
  res = Response();
  res.status = 500;
  res.set_content("500 internal server error: the request failed\n", "text/plain; charset=utf-8");
}

// Every slot stayed taken for as long as a request may wait (long exports,
// a burst of heavy loads): the request is refused rather than left hanging,
// and the client may try again shortly.
void answerBusy(Response& res, const httplib::Request& raw, const std::string& client) {
  logWarn("busy: no handler slot came free in {} s for {} {} from {}", ops::slotWait().count(),
          raw.method, raw.path, client);
  res.status = 503;
  res.set_header("Retry-After", "2");
  res.set_content(
      "The server is busy: every database connection is in use. Try again in a moment.\n",
      "text/plain; charset=utf-8");
}

void dispatch(const std::string& staticDir, const httplib::Request& raw, Response& res) {
  const std::string client = clientAddress(raw);
  try {
    if (!access::hostAccepted(raw)) {
      logf("refused {} {} from {}: Host {} is not this server's", raw.method,
           loggable(raw.path, 256), client, loggable(raw.get_header_value("Host"), 256));
      res.status = 421;
      res.set_content(
          "this server answers to its addresses, localhost and the names in DBSHEET_HOSTS\n",
          "text/plain; charset=utf-8");
      return;
    }
    if (raw.path.starts_with("/static/")) {
      return serveStatic(staticDir, raw, res, raw.path.substr(8));
    }
    HandlerSlot slot(ops::slotWait());
    if (!slot) return answerBusy(res, raw, client);
    if (refusedEncoding(raw)) {
      logf("refused compressed request body {} {} from {}", raw.method, raw.path, client);
      res.status = 415;
      res.set_content("compressed request bodies are not accepted\n", "text/plain; charset=utf-8");
      return;
    }
    Request req = makeRequest(raw);
    const Route* route = findRoute(raw.path);
    if (crossSite(raw, req, route)) {
      logf("refused cross-site {} {} from {}", req.method, loggable(req.path, 256), client);
      res.status = 403;
      res.set_content("cross-site request refused\n", "text/plain; charset=utf-8");
      return;
    }
    // A write arrives as a form's POST, never as a link, a bookmark or an
    // image followed with GET (which a browser sends with no sign of where
    // it came from).
    if (route && route->writes(req) && req.method != "POST") {
      logf("refused {} {}: it changes data, which only a POST may", req.method,
           loggable(req.path, 256));
      res.status = 405;
      res.set_header("Allow", "POST");
      res.set_content("this request changes data and must be a POST\n",
                      "text/plain; charset=utf-8");
      return;
    }
    // Every field a handler reads reaches the database as text; one that
    // is not (invalid UTF-8, a NUL byte) is the user's error, not a failed
    // request. The page reads only sheet_id: whatever else a link carries
    // does not stop it from showing.
    for (auto& [name, value] : req.form.fields()) {
      if (!route && name != "sheet_id") continue;
      if (!validText(name) || !validText(value)) {
        return writeError(res, "Form fields must be UTF-8 text without NUL bytes");
      }
    }
    // Everything the request does in the database, it does as its user.
    auto user = access::identify(req, res);
    if (!user) return;
    std::optional<db::ActAs> actingAs;
    if (!user->role.empty()) actingAs.emplace(std::move(user->role), std::move(user->password));
    if (!route) return servePage(res, req);
    route->handler(res, req);
    live::announce(req, res);
  } catch (const std::exception& e) {
    // The reason may quote what the request sent (a table's name).
    logWarn("http: request failed for {} {} {}: {}", client, raw.method, loggable(raw.path, 256),
            loggable(e.what(), 1024));
    answerFailed(res);
  } catch (...) {
    logWarn("http: request failed for {} {} {}: unknown error", client, raw.method,
            loggable(raw.path, 256));
    answerFailed(res);
  }
}

}  // namespace

// Declared with the rest of live pages; the route table knows the answer.
std::optional<live::Note::Kind> live::changeOf(const Request& req) {
  const Route* route = findRoute(req.path);
  if (!route || !route->announces || !route->writes(req)) return std::nullopt;
  return route->announces;
}

void registerRoutes(httplib::Server& server, const std::string& staticDir) {
  // httplib hands over its own, non-const request as const.
  server.set_pre_routing_handler([](const httplib::Request& raw, Response&) {
    prepareRequest(const_cast<httplib::Request&>(raw));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Headers and body go out in separate writes; without this the last
  // segment of a page can wait for the client's delayed ACK (up to 40 ms).
  server.set_tcp_nodelay(true);
  std::set<std::string> names;
  for (auto& route : routeTable()) names.insert(route.path);
  auto handle = ops::observed(
      [staticDir](const httplib::Request& raw, Response& res) {
        dispatch(staticDir, raw, res);
        compressAnswer(raw, res);
      },
      std::move(names));
  const char* all = ".*";
  server.Get(all, handle);
  server.Post(all, handle);
  server.Put(all, handle);
  server.Patch(all, handle);
  server.Delete(all, handle);
  server.Options(all, handle);
}

}  // namespace dbsheet::server
