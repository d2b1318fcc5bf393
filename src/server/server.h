// The HTTP side: the route table, the two wrappers that hand every handler
// its sheet, and the ways a handler answers.
//
// Three ways to fail stay distinct: a user error is answered 400 with a red
// span (writeError); an exception thrown during a request fails that request
// alone (logged with the client address, answered 500); start-up errors end
// the program with a non-zero status.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/form.h"
#include "sheets/sheet.h"

namespace dbsheet::server {

struct Request {
  std::string method;
  std::string path;
  Form form;
  // Multipart parts sent as files (with a filename): field name, content.
  // Kept out of `form`, whose fields must be text.
  std::vector<std::pair<std::string, std::string>> files;
  const httplib::Request* raw = nullptr;  // headers and peer, for the handler's duration
};

using Response = httplib::Response;

using SheetHandler = std::function<void(Sheet&, Response&, const Request&)>;
using LimitedSheetHandler = std::function<void(Sheet&, int64_t, Response&, const Request&)>;
using Handler = std::function<void(Response&, const Request&)>;

// Thrown to fail the request (answered 500, logged).
struct RequestFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Answers 400, Content-Type text/html, with the escaped message in a span.
void writeError(Response& res, const std::string& message);
// Answers 200 text/html with a body rendered whole beforehand.
void writeHTML(Response& res, std::string body);
// The form field as an integer; absent, empty or malformed fails the request.
int64_t mustGetInt(const Request& req, const std::string& key);
// The page row a cell request names ("row"); a missing or malformed one is
// refused with a message (it is the caller's mistake, not a failure).
std::expected<int64_t, std::string> getRow(const Request& req);
// The sheet named by sheet_id as stored now (readSheet), an empty record,
// or the error message for the user.
std::expected<Sheet, std::string> getSheet(const Request& req, bool required);
// Rows a page shows at most (kDefaultLimit when the request names no
// limit): a page of 10,000 rows of a 44-column sheet is some 16 MB of
// HTML, which a browser takes a minute or more to lay out.
inline constexpr int64_t kMaxLimit = 10'000;
// The page size the request asks for ("limit"), kDefaultLimit when it names
// none; anything but a whole number from 1 to kMaxLimit is refused with a
// message for the user.
std::expected<int64_t, std::string> getLimit(const Request& req);
// The sheet row (from 0) the requested page starts at ("offset"), 0 when
// it names none; anything but a whole number from 0 is refused.
std::expected<int64_t, std::string> getOffset(const Request& req);
// The page size this browser keeps for the sheet (the cookie
// dbsheet_limit_<sheet id>, which the page sets when the server takes a new
// size), kDefaultLimit when it keeps none the grid would take.
int64_t keptLimit(const Request& req, int64_t sheetId);

// What a wrapper checks before its handler runs.
enum class Check {
  kNone,
  // The request writes by the layout of the page it came from: when it
  // carries the sheet version that page showed ("version") and the sheet
  // has changed since, it is refused (409) with the fresh grid.
  kVersion,
};

Handler withSheet(SheetHandler handler, bool required, Check check = Check::kNone);
Handler withSheetAndLimit(LimitedSheetHandler handler, Check check = Check::kNone);

// Handlers.
void handleIndex(Sheet& sheet, Response& res, const Request& req);
// Loads the request's page of the sheet (the one starting at sheet row `at`
// when given) and answers the grid; `notice`, when given, shows above the
// rows.
void reRenderSheet(Sheet& sheet, int64_t limit, Response& res, const Request& req,
                   const std::optional<std::string>& notice = std::nullopt,
                   std::optional<int64_t> at = std::nullopt);
// The answer for a sheet without a table: a saved sheet's table was dropped
// (the grid says so, 200); none was named, or the one named is gone (400
// with a message).
void writeNoTable(const Sheet& sheet, Response& res, const Request& req);
// The sheet id the request names when no such sheet exists, else 0.
int64_t missingSheet(const Request& req, const Sheet& sheet);
// Reads the sheet again (after a write) and answers its grid.
void reRenderFresh(int64_t sheetId, int64_t limit, Response& res, const Request& req);
void handleSetTable(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleModal(Sheet& sheet, Response& res, const Request& req);
void handleSetName(Sheet& sheet, Response& res, const Request& req);
// The exact number of rows of the sheet as filtered: a short text, or with
// part=pager the page's footer (views::pager) saying it.
void handleCount(Sheet& sheet, int64_t limit, Response& res, const Request& req);
// POST: deletes the sheet named by sheet_id and sends the page to another
// sheet, or to the empty page (HX-Redirect).
void handleDeleteSheet(Response& res, const Request& req);

void handleSetCell(Sheet& sheet, Response& res, const Request& req);
void handlePaste(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleNewRow(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleAddRow(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleSetColPref(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleUnhideCols(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleClearFilters(Sheet& sheet, int64_t limit, Response& res, const Request& req);

void handleAddCol(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleRenameCol(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleDeleteCol(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleSetExtraCell(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleFillColumnDown(Sheet& sheet, int64_t limit, Response& res, const Request& req);

// CSV of every row of the sheet, streamed (export.cpp).
void handleExport(Sheet& sheet, Response& res, const Request& req);

// How long one write to a client may wait for the socket to take anything
// (httplib's write timeout, set on the server in main).
inline constexpr std::chrono::seconds kWriteTimeout{5};

// For an answer that goes on after its handler returns (a streamed one):
// the request keeps its handler slot, and so its place among the
// DBSHEET_POOL_SIZE requests at work, until the returned handle is dropped.
// Called from a handler, at most once.
std::shared_ptr<void> keepHandlerSlot();

// Builds the route table on `server`, serving static files from `staticDir`.
void registerRoutes(httplib::Server& server, const std::string& staticDir);

}  // namespace dbsheet::server
