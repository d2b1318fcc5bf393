// The HTTP side: the route table, the two wrappers that hand every handler
// its sheet, and the ways a handler answers.
//
// Three ways to fail stay distinct: a user error is answered 400 with a red
// span (writeError); an exception thrown during a request fails that request
// alone (logged with the client address, answered 500); start-up errors end
// the program with a non-zero status.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/form.h"
#include "sheets/sheet.h"

namespace dbsheet::server {

struct Request {
  std::string method;
  std::string path;
  Form form;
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
// The sheet named by sheet_id as stored now (ReadSheet), an empty record,
// or the error message for the user.
std::expected<Sheet, std::string> getSheet(const Request& req, bool required);
// The page size the request asks for ("limit"), 100 when it names none.
std::expected<int64_t, std::string> getLimit(const Request& req);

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
// Loads the request's page of the sheet and answers the grid; `notice`, when
// given, shows above the rows.
void reRenderSheet(Sheet& sheet, int64_t limit, Response& res, const Request& req,
                   const std::optional<std::string>& notice = std::nullopt);
// Reads the sheet again (after a write) and answers its grid.
void reRenderFresh(int64_t sheetId, int64_t limit, Response& res, const Request& req);
void handleSetTable(Sheet& sheet, int64_t limit, Response& res, const Request& req);
void handleModal(Sheet& sheet, Response& res, const Request& req);
void handleSetName(Sheet& sheet, Response& res, const Request& req);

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

// Builds the route table on `server`, serving static files from `staticDir`.
void registerRoutes(httplib::Server& server, const std::string& staticDir);

}  // namespace dbsheet::server
