// Routing: every request goes through one dispatcher that matches the path
// against the route table (exact paths, the "/static/" subtree, "/" for
// everything else), builds the form, refuses cross-site writes, and turns
// an exception into a logged 500.

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <semaphore>
#include <set>
#include <sstream>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "db/db.h"
#include "server/access.h"
#include "server/compress.h"
#include "server/ops.h"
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
  auto sheet = ReadSheet(*id);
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
       req.form.get("version"), sheet.version);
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

namespace {

// Set by keepHandlerSlot during a handler: the dispatcher then leaves the
// slot to the handle it returned.
thread_local bool slotKept = false;

std::counting_semaphore<>& handlerSlots() {
  static std::counting_semaphore<> running(static_cast<std::ptrdiff_t>(db::poolSize()));
  return running;
}

}  // namespace

std::shared_ptr<void> keepHandlerSlot() {
  slotKept = true;
  return std::shared_ptr<void>(nullptr, [](void*) { handlerSlots().release(); });
}

namespace {

const char* contentType(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void serveStatic(const std::string& dir, const httplib::Request& raw, Response& res,
                 const std::string& rest) {
  // Only plain relative paths below the static folder: no "..", no NUL.
  bool ok = rest.find('\0') == std::string::npos;
  std::stringstream parts(rest);
  std::string part;
  while (ok && std::getline(parts, part, '/')) {
    if (part == "..") ok = false;
  }
  std::string path = dir + "/" + rest;
  struct stat st {};
  if (ok && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path += (path.back() == '/' ? "" : "/");
    path += "index.html";
  }
  if (!ok || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  char stamp[64];
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.set_header("Last-Modified", stamp);
  if (raw.get_header_value("If-Modified-Since") == stamp) {
    res.status = 304;
    return;
  }
  // One read of the size stat reported (a byte-wise copy through stream
  // iterators took milliseconds per 100 KB); a file that changed size in the
  // meantime is read to its end, whatever that is now.
  std::ifstream in(path, std::ios::binary);
  std::string body(static_cast<size_t>(st.st_size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  if (in) body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // No status: httplib makes it 200, or 206 for the parts a Range asks for.
  res.set_content(std::move(body), contentType(path));
}

// Routes that change saved data whatever the method: a GET (an <img> or a
// link on another site), a HEAD or an OPTIONS reaches the handler as well.
bool writingRoute(const std::string& path) {
  static const std::set<std::string, std::less<>> paths = {
      "/add-row",       "/add-column",       "/rename-column",
      "/delete-column", "/set-column-prefs", "/unhide-columns",
      "/clear-filters", "/set-cell",         "/set-extra-cell",
      "/set-name",      "/fill-column-down", "/delete-sheet",
      "/paste"};
  return paths.count(path) > 0;
}

// A state-changing request must come from a page of this server: a browser
// marks requests from other sites with Sec-Fetch-Site or a foreign Origin.
bool crossSite(const httplib::Request& raw, const Request& req) {
  bool writes = (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") ||
                writingRoute(req.path);
  if (!writes && req.path == "/modal") {
    writes = req.form.has("table_name");
    for (auto& [name, _] : req.form.fields()) {
      if (name.rfind("fkey-", 0) == 0) writes = true;
    }
  }
  if (!writes) return false;
  std::string site = raw.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  std::string origin = raw.get_header_value("Origin");
  if (!origin.empty()) {
    auto scheme = origin.find("://");
    std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    if (host != raw.get_header_value("Host")) return true;
  }
  return false;
}

// True when `s` is UTF-8 as PostgreSQL accepts it: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, and no NUL byte (libpq cannot pass one).
bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (n == 0 || c > 0xF4 || c == 0xC0 || c == 0xC1 || i + n >= s.size()) return false;
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Set by the pre-routing step in place of Content-Encoding, so that httplib
// does not inflate the body; holds the encoding the client declared.
constexpr const char* kRefusedEncoding = "X-Dbsheet-Refused-Content-Encoding";

// Set by the pre-routing step in place of a form body's Content-Type, so
// that httplib keeps the body for the dispatcher to parse instead of
// parsing it itself (which it refuses past 8 KB: one long cell value).
constexpr const char* kFormContentType = "X-Dbsheet-Form-Content-Type";

// Header values such as media types and encodings ignore letter case.
std::string lowercase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool urlEncodedForm(const std::string& type) {
  return lowercase(type).starts_with("application/x-www-form-urlencoded");
}

bool contentEncoded(const httplib::Request& raw) {
  std::string encoding = lowercase(raw.get_header_value("Content-Encoding"));
  return !encoding.empty() && encoding != "identity";
}

// "host:port" of the peer; an IPv4 client of the dual-stack socket is shown
// as plain IPv4, an IPv6 one in brackets.
std::string clientAddress(const httplib::Request& raw) {
  std::string addr = raw.remote_addr;
  if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string::npos) addr.erase(0, 7);
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(raw.remote_port);
}

Request makeRequest(const httplib::Request& raw) {
  Request req;
  req.raw = &raw;
  req.method = raw.method;
  req.path = raw.path;
  std::string_view query;
  auto q = raw.target.find('?');
  if (q != std::string::npos) query = std::string_view(raw.target).substr(q + 1);
  std::vector<std::pair<std::string, std::string>> body;
  bool bodyMethod = raw.method == "POST" || raw.method == "PUT" || raw.method == "PATCH";
  if (bodyMethod) {
    std::string type = raw.has_header(kFormContentType) ? raw.get_header_value(kFormContentType)
                                                        : raw.get_header_value("Content-Type");
    if (urlEncodedForm(type)) {
      body = parseURLEncoded(raw.body);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      for (auto& [name, file] : raw.files) body.emplace_back(name, file.content);
    }
  }
  req.form = Form::fromQueryAndBody(query, std::move(body));
  return req;
}

}  // namespace

void registerRoutes(httplib::Server& server, const std::string& staticDir) {
  auto routes = std::make_shared<std::vector<std::pair<std::string, Handler>>>();
  auto add = [&](const char* path, Handler h) { routes->emplace_back(path, std::move(h)); };
  add("/modal", withSheet(handleModal, false));
  add("/table", withSheetAndLimit(handleSetTable));
  add("/count", withSheetAndLimit(handleCount));
  add("/new-row", withSheetAndLimit(handleNewRow, Check::kVersion));
  add("/add-row", withSheetAndLimit(handleAddRow, Check::kVersion));
  add("/add-column", withSheetAndLimit(handleAddCol));
  add("/rename-column", withSheetAndLimit(handleRenameCol, Check::kVersion));
  add("/delete-column", withSheetAndLimit(handleDeleteCol, Check::kVersion));
  add("/set-column-prefs", withSheetAndLimit(handleSetColPref));
  add("/unhide-columns", withSheetAndLimit(handleUnhideCols));
  add("/clear-filters", withSheetAndLimit(handleClearFilters));
  add("/set-cell", withSheet(handleSetCell, true, Check::kVersion));
  add("/paste", withSheetAndLimit(handlePaste, Check::kVersion));
  add("/set-extra-cell", withSheetAndLimit(handleSetExtraCell, Check::kVersion));
  add("/set-name", withSheet(handleSetName, true));
  add("/fill-column-down", withSheetAndLimit(handleFillColumnDown, Check::kVersion));
  add("/export", withSheet(handleExport, true));
  // Not version-checked: the sheet is deleted whatever its joins became.
  add("/delete-sheet", handleDeleteSheet);
  add("/signin", access::handleSignin);
  add("/signout", access::handleSignout);
  // The page itself still shows while the database is away: the grid's
  // own request then says what is wrong.
  auto index = [](Response& res, const Request& req) {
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
  };

  auto dispatch = [routes, index, staticDir](const httplib::Request& raw, Response& res) {
    const std::string client = clientAddress(raw);
    try {
      if (raw.path.rfind("/static/", 0) == 0) {
        return serveStatic(staticDir, raw, res, raw.path.substr(8));
      }
      // The workers are many so that idle connections hold nobody up; the
      // handlers that run at once are few, since each holds a database
      // session while it works (hosted databases allow few). The others wait
      // here for one to finish.
      // As many as the pool keeps connections (DBSHEET_POOL_SIZE).
      auto& running = handlerSlots();
      running.acquire();
      struct Done {
        std::counting_semaphore<>& running;
        // A handler whose answer goes on after it returns took the slot along.
        ~Done() {
          if (!std::exchange(slotKept, false)) running.release();
        }
      } done{running};
      if (raw.has_header(kRefusedEncoding) && !raw.body.empty()) {
        logf("refused compressed request body {} {} from {}", raw.method, raw.path, client);
        res.status = 415;
        res.set_content("compressed request bodies are not accepted\n",
                        "text/plain; charset=utf-8");
        return;
      }
      Request req = makeRequest(raw);
      if (crossSite(raw, req)) {
        logf("refused cross-site {} {} from {}", req.method, req.path, client);
        res.status = 403;
        res.set_content("cross-site request refused\n", "text/plain; charset=utf-8");
        return;
      }
      const Handler* handler = nullptr;
      for (auto& [path, h] : *routes) {
        if (path == raw.path) {
          handler = &h;
          break;
        }
      }
      // Every field a handler reads reaches the database as text; one that
      // is not (invalid UTF-8, a NUL byte) is the user's error, not a failed
      // request. The page reads only sheet_id: whatever else a link carries
      // does not stop it from showing.
      for (auto& [name, value] : req.form.fields()) {
        if (!handler && name != "sheet_id") continue;
        if (!validText(name) || !validText(value)) {
          return writeError(res, "Form fields must be UTF-8 text without NUL bytes");
        }
      }
      auto role = access::Identify(req, res);
      if (!role) return;
      std::optional<db::ActAs> actingAs;
      if (!role->empty()) actingAs.emplace(*role);
      if (handler) return (*handler)(res, req);
      index(res, req);
    } catch (const std::exception& e) {
      logWarn("http: request failed for {} {} {}: {}", client, raw.method, raw.path, e.what());
      res = Response();
      res.status = 500;
      res.set_content("500 internal server error: the request failed\n",
                      "text/plain; charset=utf-8");
    } catch (...) {
      logWarn("http: request failed for {} {} {}: unknown error", client, raw.method, raw.path);
      res = Response();
      res.status = 500;
      res.set_content("500 internal server error: the request failed\n",
                      "text/plain; charset=utf-8");
    }
  };
  // Runs after the headers are read and before the body is. httplib reads a
  // body into memory whole before any handler runs, and only a declared
  // length is checked against the limit: a compressed body is inflated on
  // the way (a few hundred KB of gzip make gigabytes), a chunked one is taken
  // to its end, and a POST without a length is read until the client closes.
  // So: a compressed body is read as it came, within the limit, and refused
  // by the dispatcher; a chunked one is made to look larger than the limit,
  // so that httplib reads the rest of the connection without keeping it and
  // answers 413; a request without a length has no body, as HTTP says. A
  // form body is kept whole for the dispatcher (httplib parses one itself
  // only up to 8 KB).
  // httplib also compresses answers for clients that accept it, with brotli
  // at its slowest setting when offered (browsers do): seconds for one grid
  // of a thousand rows. So it never sees Accept-Encoding; the dispatcher
  // compresses with gzip at zlib's fastest level (compress.h).
  // The request is httplib's own, non-const object handed over as const.
  server.set_pre_routing_handler([](const httplib::Request& raw, Response&) {
    auto& req = const_cast<httplib::Request&>(raw);
    req.headers.erase(kRefusedEncoding);
    req.headers.erase(kFormContentType);
    req.headers.erase(kAcceptEncoding);
    if (req.has_header("Accept-Encoding")) {
      std::string accepted = req.get_header_value("Accept-Encoding");
      req.headers.erase("Accept-Encoding");
      req.headers.emplace(kAcceptEncoding, accepted);
    }
    if (std::string type = req.get_header_value("Content-Type"); urlEncodedForm(type)) {
      req.headers.erase("Content-Type");
      req.headers.emplace(kFormContentType, type);
    }
    if (contentEncoded(req)) {
      std::string encoding = req.get_header_value("Content-Encoding");
      req.headers.erase("Content-Encoding");
      req.headers.emplace(kRefusedEncoding, encoding);
    }
    if (req.has_header("Transfer-Encoding")) {
      req.headers.erase("Transfer-Encoding");
      req.headers.erase("Content-Length");
      req.headers.emplace("Content-Length", std::to_string(std::numeric_limits<int64_t>::max()));
    } else if (!req.has_header("Content-Length")) {
      req.headers.emplace("Content-Length", "0");
    }
    // Only files are served in parts: a rendered answer always goes out
    // whole (httplib would cut it to the range yet call it complete).
    if (!raw.path.starts_with("/static/")) {
      req.ranges.clear();
      req.headers.erase("Range");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Headers and body go out in separate writes; without this the last
  // segment of a page can wait for the client's delayed ACK (up to 40 ms).
  server.set_tcp_nodelay(true);
  std::set<std::string> names;
  for (auto& [path, _] : *routes) names.insert(path);
  auto compressing = [dispatch](const httplib::Request& raw, Response& res) {
    dispatch(raw, res);
    compressAnswer(raw, res);
  };
  auto handle = ops::observed(compressing, std::move(names));
  const char* all = ".*";
  server.Get(all, handle);
  server.Post(all, handle);
  server.Put(all, handle);
  server.Patch(all, handle);
  server.Delete(all, handle);
  server.Options(all, handle);
}

}  // namespace dbsheet::server
