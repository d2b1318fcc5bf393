// What every handler shares: reading the sheet, page and version a request
// names, the wrappers that hand a handler its sheet, and the ways it answers.

#include "common/log.h"
#include "common/text.h"
#include "server/access.h"
#include "server/server.h"
#include "sheets/sheets.h"

namespace dbsheet::server {

void writeError(Response& res, const std::string& message) {
  std::string body = "<span class=\"has-text-danger\">";
  appendEscaped(body, message);
  body += "</span>";
  res.status = 400;
  res.set_content(std::move(body), "text/html");
}

void writeHTML(Response& res, std::string body) {
  res.status = 200;
  // What set_content does, without its copy of the body: a grid page runs
  // to megabytes.
  res.body = std::move(body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html");
}

int64_t mustGetInt(const Request& req, const std::string& key) {
  auto v = parseInt(req.form.get(key));
  if (!v) throw RequestFailed(v.error());
  return *v;
}

std::expected<int64_t, std::string> getRow(const Request& req) {
  std::string text = req.form.get("row");
  if (text.empty()) return std::unexpected("The request names no row of the sheet.");
  auto row = parseInt(text);
  if (!row) return std::unexpected("row " + row.error());
  return *row;
}

std::expected<Sheet, std::string> getSheet(const Request& req, bool required) {
  std::string text = req.form.get("sheet_id");
  if (text.empty()) {
    if (required) return std::unexpected("missing sheet_id");
    return Sheet{};
  }
  auto id = parseInt(text);
  if (!id) return std::unexpected(id.error());
  // An id with no sheet behind it (deleted, or never made) reads as a new,
  // empty sheet, as an absent one does.
  auto sheet = readSheet(*id);
  return sheet ? std::move(*sheet) : Sheet{};
}

namespace {

// A whole decimal number without sign, or nothing. "1e3", "+7", "-5" and
// numbers past int64 are not counts anyone types in a page box.
std::optional<int64_t> plainCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::expected<int64_t, std::string> getLimit(const Request& req) {
  std::string text = req.form.get("limit");
  if (text.empty()) return kDefaultLimit;
  auto n = plainCount(text);
  if (!n || *n < 1 || *n > kMaxLimit) {
    return std::unexpected("Rows per page must be a whole number from 1 to " +
                           std::to_string(kMaxLimit) + ".");
  }
  return *n;
}

int64_t keptLimit(const Request& req, int64_t sheetId) {
  if (!req.raw) return kDefaultLimit;
  auto n = plainCount(access::cookieValue(*req.raw, "dbsheet_limit_" + std::to_string(sheetId)));
  return n && *n >= 1 && *n <= kMaxLimit ? *n : kDefaultLimit;
}

std::expected<int64_t, std::string> getOffset(const Request& req) {
  std::string text = req.form.get("offset");
  if (text.empty()) return 0;
  auto n = plainCount(text);
  if (!n) {
    return std::unexpected(
        "The first row of a page must be a whole number, 0 or more (at most 18 digits).");
  }
  return *n;
}

bool staleRequest(const Sheet& sheet, const Request& req) {
  std::string text = req.form.get("version");
  if (text.empty() || sheet.id == 0) return false;
  auto version = parseInt(text);
  return !version || *version != sheet.version;
}

void refuseStale(Sheet& sheet, Response& res, const Request& req) {
  logf("refused {} on sheet {}: the page is at version {}, the sheet at {}", req.path, sheet.id,
       loggable(req.form.get("version"), 32), sheet.version);
  auto limit = getLimit(req);
  reRenderSheet(sheet, limit ? *limit : kDefaultLimit, res, req, kChangedMeanwhile);
  res.status = 409;
  // The answer replaces the grid, whatever element asked.
  res.set_header("HX-Retarget", "#table");
  res.set_header("HX-Reswap", "innerHTML");
}

Handler withSheet(SheetHandler handler, bool required, Check check) {
  return [handler = std::move(handler), required, check](Response& res, const Request& req) {
    auto sheet = getSheet(req, required);
    if (!sheet) return writeError(res, sheet.error());
    // A sheet deleted since the page was loaded: said as such, rather than
    // as whatever a new, empty sheet would answer ("No table name
    // provided"), and a write through its page reaches no table.
    if (sheet->id == 0) {
      if (auto id = parseInt(req.form.get("sheet_id")); id && *id > 0) {
        return writeError(res, kSheetDeleted);
      }
    }
    if (check == Check::kVersion && staleRequest(*sheet, req)) {
      return refuseStale(*sheet, res, req);
    }
    handler(*sheet, res, req);
  };
}

Handler withSheetAndLimit(LimitedSheetHandler handler, Check check) {
  return withSheet(
      [handler = std::move(handler)](Sheet& sheet, Response& res, const Request& req) {
        auto limit = getLimit(req);
        if (!limit) return writeError(res, limit.error());
        if (auto offset = getOffset(req); !offset) return writeError(res, offset.error());
        handler(sheet, *limit, res, req);
      },
      true, check);
}

}  // namespace dbsheet::server
