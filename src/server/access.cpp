// Sessions live in gridmeta.sessions, keyed by the SHA-256 of their token:
// a copy of the table (a backup, a replica) holds nothing a browser could
// present. Every request of a signed-in user looks its session up, as
// dbsheet's own role, before the handler runs as the user; that one
// statement is what lets sign-out and expiry hold across processes.
//
// The metadata schema is shared by all users (sheets, their columns and
// preferences): a user's role is granted what dbsheet's page does with it
// when it first acts here (sign-in, or its first request through the
// proxy), so that metadata statements and the user's table statements run
// in one transaction under one role. gridmeta.sessions is kept from them.

#include "server/access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/log.h"
#include "db/db.h"
#include "db/signin.h"
#include "views/signin.h"

namespace dbsheet::server::access {

namespace {

constexpr std::string_view kCookie = "dbsheet_session";
constexpr std::chrono::hours kSessionLifetime{12};
// The one message for a refused role or password: which of the two was
// wrong is not said.
constexpr std::string_view kNotAccepted = "The role or password was not accepted.";

Settings current;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A 16-byte form of a literal address; IPv4 as IPv4-mapped IPv6.
std::optional<std::array<uint8_t, 16>> addressBytes(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// A name or value as it can go into a one-line log entry.
std::string loggable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 128)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  return out;
}

// The request came over TLS as far as the browser is concerned: this
// server speaks plain HTTP, so only a proxy in front can say so.
bool overTls(const httplib::Request& raw) {
  std::string proto = raw.get_header_value("X-Forwarded-Proto");
  for (auto& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (proto == "https") return true;
  std::string forwarded = raw.get_header_value("Forwarded");
  for (auto& c : forwarded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return forwarded.find("proto=https") != std::string::npos;
}

std::string newToken() {
  uint8_t bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RequestFailed("no random bytes for a session");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void setCookie(Response& res, const httplib::Request& raw, std::string_view value, int64_t maxAge) {
  std::string c = std::string(kCookie) + "=" + std::string(value) +
                  "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(maxAge);
  if (overTls(raw)) c += "; Secure";
  res.set_header("Set-Cookie", c);
}

// What newToken makes: anything else is no session, and is not sent to
// the database.
bool wellFormed(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool htmxRequest(const httplib::Request& raw) { return raw.has_header("HX-Request"); }

// A request without a user: a page load goes to the sign-in page, anything
// else (htmx, scripts) gets 401, with htmx told to go there as well.
void needSignin(Response& res, const Request& req) {
  if (req.method == "GET" && !htmxRequest(*req.raw)) {
    res.status = 303;
    res.set_header("Location", "/signin");
    return;
  }
  res.status = 401;
  res.set_header("HX-Redirect", "/signin");
  res.set_content("sign in first\n", "text/plain; charset=utf-8");
}

// Whether dbsheet's role may act as `role` (SET ROLE needs membership).
bool servable(const std::string& role) {
  auto r = db::exec(
      "SELECT pg_has_role(current_user, oid, 'MEMBER') FROM pg_catalog.pg_roles "
      "WHERE rolname = $1",
      {role});
  return r.size() == 1 && r.value(0, 0) == "t";
}

// What the page does with the metadata, granted to `role`; gridmeta.sessions
// and gridmeta.notes (server/live.cpp, when some process made it) are kept
// from it. Once per role and process.
void grantMetadata(const std::string& role) {
  static std::mutex mu;
  static std::set<std::string> granted;
  {
    std::lock_guard lock(mu);
    if (granted.count(role)) return;
  }
  std::string r = db::quoteIdentifier(role);
  db::exec("GRANT USAGE ON SCHEMA gridmeta TO " + r +
           "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA gridmeta TO " + r +
           "; GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA gridmeta TO " + r +
           "; REVOKE ALL ON gridmeta.sessions FROM " + r);
  if (db::exec("SELECT to_regclass('gridmeta.notes') IS NOT NULL").getBool(0, 0)) {
    db::exec("REVOKE ALL ON gridmeta.notes FROM " + r);
  }
  std::lock_guard lock(mu);
  granted.insert(role);
}

Throttle& throttle() {
  static Throttle t;
  return t;
}

std::string clientIp(const httplib::Request& raw) {
  std::string addr = raw.remote_addr;
  if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string::npos) addr.erase(0, 7);
  return addr;
}

void answerPage(Response& res, int status, std::string_view role, std::string_view message) {
  std::string body;
  views::signinPage(body, role, message);
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "text/html");
}

std::optional<std::string> identifyByProxy(const Request& req, Response& res) {
  const auto& raw = *req.raw;
  bool trusted = false;
  for (auto& r : current.proxyFrom) trusted = trusted || inRange(r, raw.remote_addr);
  if (!trusted) {
    logf("refused {} {} from {}: not a configured proxy", req.method, req.path, clientIp(raw));
    res.status = 403;
    res.set_content("requests are accepted only through the proxy\n", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  std::string role = raw.get_header_value(current.proxyHeader.c_str());
  if (role.empty()) {
    res.status = 401;
    res.set_content("the proxy named no user\n", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  // Asked at every request, as the session is in the sign-in mode: a role
  // no longer granted to ours is refused at once.
  if (!servable(role)) {
    logWarn("refused {} {} for {}: dbsheet's role may not act as it", req.method, req.path,
            loggable(role));
    res.status = 403;
    res.set_content("this user has no PostgreSQL role that dbsheet may act as\n",
                    "text/plain; charset=utf-8");
    return std::nullopt;
  }
  grantMetadata(role);
  return role;
}

}  // namespace

std::string cookieValue(const httplib::Request& raw, std::string_view name) {
  for (auto [it, end] = raw.headers.equal_range("Cookie"); it != end; ++it) {
    std::string_view all = it->second;
    while (!all.empty()) {
      auto semi = all.find(';');
      std::string part = trim(all.substr(0, semi));
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
  }
  return "";
}

std::optional<Range> parseRange(std::string_view text) {
  std::string_view addr = text;
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view n = text.substr(slash + 1);
    if (n.empty() || n.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
  }
  auto bytes = addressBytes(addr);
  if (!bytes) return std::nullopt;
  const bool v4 = isV4Mapped(*bytes) && addr.find(':') == std::string_view::npos;
  if (bits < 0) bits = v4 ? 32 : 128;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  Range r;
  std::memcpy(r.bytes, bytes->data(), 16);
  r.bits = v4 ? bits + 96 : bits;
  return r;
}

bool inRange(const Range& r, std::string_view address) {
  auto a = addressBytes(address);
  if (!a) return false;
  int bits = r.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if (((*a)[i] & mask) != (r.bytes[i] & mask)) return false;
  }
  return true;
}

bool loopbackAddress(std::string_view address) {
  if (address == "localhost") return true;
  auto a = addressBytes(address);
  if (!a) return false;
  if (isV4Mapped(*a)) return (*a)[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if ((*a)[i] != 0) return false;
  }
  return (*a)[15] == 1;
}

std::expected<Settings, std::string> readSettings() {
  Settings s;
  std::string mode = env("DBSHEET_ACCESS");
  if (mode.empty() || mode == "local") {
    s.mode = Mode::kLocal;
  } else if (mode == "signin") {
    s.mode = Mode::kSignin;
  } else if (mode == "proxy") {
    s.mode = Mode::kProxy;
  } else {
    return std::unexpected("DBSHEET_ACCESS must be local, signin or proxy, not \"" +
                           loggable(mode) + "\"");
  }
  s.listen = env("DBSHEET_LISTEN");
  if (!s.listen.empty() && s.listen != "localhost" && !addressBytes(s.listen)) {
    return std::unexpected("DBSHEET_LISTEN must be an IP address, not \"" + loggable(s.listen) +
                           "\"");
  }
  if (s.mode == Mode::kLocal && !s.listen.empty() && !loopbackAddress(s.listen)) {
    return std::unexpected(
        "DBSHEET_LISTEN=" + s.listen +
        " is not a loopback address, and without sign-in anyone who reaches it would use the "
        "database as dbsheet's own role: set DBSHEET_ACCESS=signin or DBSHEET_ACCESS=proxy to "
        "listen there");
  }
  if (s.mode == Mode::kProxy) {
    s.proxyHeader = trim(env("DBSHEET_PROXY_HEADER"));
    if (s.proxyHeader.empty()) {
      return std::unexpected(
          "DBSHEET_ACCESS=proxy needs DBSHEET_PROXY_HEADER, the header naming the user");
    }
    std::string from = env("DBSHEET_PROXY_FROM");
    std::string_view rest = from;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      auto r = parseRange(item);
      if (!r) {
        return std::unexpected("DBSHEET_PROXY_FROM: \"" + loggable(item) +
                               "\" is not an address or an address range");
      }
      s.proxyFrom.push_back(*r);
    }
    if (s.proxyFrom.empty()) {
      return std::unexpected(
          "DBSHEET_ACCESS=proxy needs DBSHEET_PROXY_FROM, the proxy's addresses");
    }
  }
  return s;
}

void configure(const Settings& settings) {
  current = settings;
  // The proxy mode keeps no sessions, but the grants to its users name the
  // table (kept from them), so it exists in both.
  if (current.mode == Mode::kLocal) return;
  db::Tx tx;
  // Processes starting together take turns, as for the other metadata.
  tx.exec("SELECT pg_advisory_xact_lock(hashtext('dbsheet.sessions'))");
  tx.exec(
      "CREATE TABLE IF NOT EXISTS gridmeta.sessions (id bytea PRIMARY KEY, role text NOT NULL, "
      "expires timestamptz NOT NULL); REVOKE ALL ON gridmeta.sessions FROM PUBLIC");
  tx.commit();
}

Mode mode() { return current.mode; }

std::optional<std::string> identify(const Request& req, Response& res) {
  switch (current.mode) {
    case Mode::kLocal:
      return std::string();
    case Mode::kProxy:
      return identifyByProxy(req, res);
    case Mode::kSignin:
      break;
  }
  if (req.path == "/signin" || req.path == "/signout") return std::string();
  std::string token = cookieValue(*req.raw, kCookie);
  if (wellFormed(token)) {
    // A role dropped, or no longer granted to ours, ends its sessions at
    // once: SET ROLE would fail every request.
    auto r = db::exec(
        "SELECT s.role FROM gridmeta.sessions s JOIN pg_catalog.pg_roles r ON r.rolname = s.role "
        "WHERE s.id = sha256(convert_to($1, 'UTF8')) AND s.expires > now() "
        "AND pg_has_role(current_user, r.oid, 'MEMBER')",
        {token});
    if (r.size() == 1 && r.value(0, 0)) return *r.value(0, 0);
  }
  needSignin(res, req);
  return std::nullopt;
}

void handleSignin(Response& res, const Request& req) {
  if (current.mode != Mode::kSignin) {
    res.status = 303;
    res.set_header("Location", "/");
    return;
  }
  if (req.method != "POST") return answerPage(res, 200, "", "");
  const auto& raw = *req.raw;
  std::string role = req.form.get("role");
  std::string password = req.form.get("password");
  if (role.empty() || password.empty()) {
    return answerPage(res, 400, role, "Enter a role and its password.");
  }
  const std::string ip = clientIp(raw);
  const auto now = Throttle::Clock::now();
  if (int64_t wait = throttle().waitSeconds(ip, role, now); wait > 0) {
    logf("sign-in as {} from {} refused: too many failures", loggable(role), ip);
    res.set_header("Retry-After", std::to_string(wait));
    return answerPage(
        res, 429, role,
        "Too many failed sign-ins: try again in " + std::to_string((wait + 59) / 60) + " minutes.");
  }
  auto checked = db::checkPassword(role, password);
  if (!checked) {
    switch (checked.error()) {
      case db::SigninFailure::kUnreachable:
        logWarn("sign-in as {} from {}: the database could not be reached", loggable(role), ip);
        return answerPage(res, 503, role,
                          "The database could not be reached to check the sign-in: try again.");
      case db::SigninFailure::kNoPasswordAsked:
        logWarn(
            "sign-in as {} from {} refused: the database let the role in without asking for a "
            "password (trust or peer in pg_hba.conf), so it was not checked",
            loggable(role), ip);
        break;
      case db::SigninFailure::kRefused:
        logf("sign-in as {} from {} refused", loggable(role), ip);
        break;
    }
    throttle().failed(ip, role, now);
    return answerPage(res, 401, role, kNotAccepted);
  }
  throttle().succeeded(ip, role);
  if (!servable(role)) {
    logWarn("sign-in as {} from {} refused: dbsheet's role is not a member of it", loggable(role),
            ip);
    return answerPage(res, 403, role,
                      "dbsheet may not act as this role: an administrator must grant it to "
                      "dbsheet's own role.");
  }
  grantMetadata(role);
  std::string token = newToken();
  db::exec("DELETE FROM gridmeta.sessions WHERE expires <= now()");
  db::exec(
      "INSERT INTO gridmeta.sessions (id, role, expires) VALUES (sha256(convert_to($1, 'UTF8')), "
      "$2, now() + make_interval(secs => $3))",
      {token, role, static_cast<int64_t>(std::chrono::seconds(kSessionLifetime).count())});
  logf("signed in as {} from {}", loggable(role), ip);
  setCookie(res, raw, token, std::chrono::seconds(kSessionLifetime).count());
  res.status = 303;
  res.set_header("Location", "/");
}

void handleSignout(Response& res, const Request& req) {
  std::string token = cookieValue(*req.raw, kCookie);
  if (current.mode == Mode::kSignin && wellFormed(token)) {
    db::exec("DELETE FROM gridmeta.sessions WHERE id = sha256(convert_to($1, 'UTF8'))", {token});
    setCookie(res, *req.raw, "", 0);
  }
  const char* to = current.mode == Mode::kSignin ? "/signin" : "/";
  if (htmxRequest(*req.raw)) {
    res.status = 200;
    res.set_header("HX-Redirect", to);
    return;
  }
  res.status = 303;
  res.set_header("Location", to);
}

int64_t Throttle::waitSeconds(const std::string& address, const std::string& role,
                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({address, role});
  if (it == entries_.end()) return 0;
  if (it->second.first + kWindow <= now) {
    entries_.erase(it);
    return 0;
  }
  if (it->second.failures < kMaxFailures) return 0;
  return std::chrono::ceil<std::chrono::seconds>(it->second.first + kWindow - now).count();
}

void Throttle::failed(const std::string& address, const std::string& role, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Bounded: an attacker trying many names must not grow this without end.
  if (entries_.size() >= 100000) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.first + kWindow <= now; });
  }
  auto& e = entries_[{address, role}];
  if (e.failures == 0 || e.first + kWindow <= now) e = Entry{0, now};
  ++e.failures;
}

void Throttle::succeeded(const std::string& address, const std::string& role) {
  std::lock_guard lock(mu_);
  entries_.erase({address, role});
}

}  // namespace dbsheet::server::access
