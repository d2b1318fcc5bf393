// Sessions live in gridmeta.sessions, keyed by the SHA-256 of their token:
// a copy of the table (a backup, a replica) holds nothing a browser could
// present. Beside it each row keeps the user's password sealed under the
// token (server/sealed.h): a process that is brought the cookie can open
// it and log in as the user (the connect way, db/db.h); the database
// alone cannot. Every request of a signed-in user looks its session up,
// as dbsheet's own role, before the handler runs as the user; that one
// statement is what lets sign-out, expiry and a role that may no longer
// log in hold across processes. About once a minute of use the password
// is tried again by logging in with it, so a changed password ends the
// sessions it began.
//
// The metadata schema is shared by all users (sheets, their columns and
// preferences): a user's role is granted what dbsheet's page does with it
// when it first acts here (sign-in, or its first request through the
// proxy), so that metadata statements and the user's table statements run
// in one transaction under one role. gridmeta.sessions is kept from them.
//
// dbsheet never acts as its own role for a user, nor as a role that could
// become it (a member of it, or a superuser): such a user could read the
// sessions of all the others.
//
// Statements here run as dbsheet's own role on its own connections, whose
// search_path is pinned (db/pool.h); the built-in functions they call are
// named with their schema all the same, as PostgreSQL advises.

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
#include "server/sealed.h"
#include "views/signin.h"

namespace dbsheet::server::access {

namespace {

constexpr std::string_view kCookie = "dbsheet_session";
constexpr std::chrono::hours kSessionLifetime{12};
// How long a session's password goes untried: a changed password, or a
// role's pg_hba.conf entry gone, ends the session within this long.
constexpr int kRecheckSeconds = 60;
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

std::string lowercase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The comma-separated items of `text`, trimmed, empty ones left out.
std::vector<std::string> items(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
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

// A name or value a user sent, as it goes into a log line.
std::string loggable(std::string_view s) { return dbsheet::loggable(s, 128); }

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

// Whether dbsheet acts for the role `r` (of pg_roles) in the way it acts
// (see the top of the file): never for a role that can become its own, and
// only for one granted to its own (what an administrator says dbsheet may
// serve; SET ROLE needs it too); by connecting, only for one that may log
// in.
constexpr std::string_view kSafeRoleSQL =
    "NOT pg_catalog.pg_has_role(r.oid, SESSION_USER, 'MEMBER')";
constexpr std::string_view kMemberSQL = "pg_catalog.pg_has_role(SESSION_USER, r.oid, 'MEMBER')";

enum class Servable { kYes, kNotGranted, kUnsafe };

Servable servable(const std::string& role) {
  auto r = db::exec("SELECT " + std::string(kSafeRoleSQL) + ", " + std::string(kMemberSQL) +
                        ", r.rolcanlogin FROM pg_catalog.pg_roles r WHERE r.rolname = $1::text",
                    {role});
  if (r.size() != 1) return Servable::kNotGranted;
  if (r.value(0, 0) != "t") return Servable::kUnsafe;
  const bool granted =
      r.value(0, 1) == "t" && (current.acting == db::Acting::kSetRole || r.value(0, 2) == "t");
  return granted ? Servable::kYes : Servable::kNotGranted;
}

// The same for a signed-in session's role, which must also still log in.
std::string usableSessionRole() {
  return "r.rolcanlogin AND " + std::string(kSafeRoleSQL) + " AND " + std::string(kMemberSQL);
}

// What the page does with the metadata, granted to `role`; gridmeta.sessions
// and gridmeta.notes (server/live.cpp, when some process made it) are kept
// from it. Once per role and process.
// REQUIRES: servable(role) is kYes: revoking from dbsheet's own role would
// take its rights to its own tables.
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
  if (db::exec("SELECT pg_catalog.to_regclass('gridmeta.notes') IS NOT NULL").getBool(0, 0)) {
    db::exec("REVOKE ALL ON gridmeta.notes FROM " + r);
  }
  std::lock_guard lock(mu);
  granted.insert(role);
}

Throttle& throttle() {
  static Throttle t;
  return t;
}

// The throttle's client: an IPv6 client by its /64, which one machine
// usually has whole.
std::string throttleKey(const std::string& ip) {
  auto a = addressBytes(ip);
  if (!a || isV4Mapped(*a)) return ip;
  char text[INET6_ADDRSTRLEN];
  std::array<uint8_t, 16> prefix{};
  std::memcpy(prefix.data(), a->data(), 8);
  inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::string plainIp(std::string addr) {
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

void refuseRole(Response& res) {
  res.status = 403;
  res.set_content("this user has no PostgreSQL role that dbsheet may act as\n",
                  "text/plain; charset=utf-8");
}

std::optional<User> identifyByProxy(const Request& req, Response& res) {
  const auto& raw = *req.raw;
  bool trusted = false;
  for (auto& r : current.proxyFrom) trusted = trusted || inRange(r, raw.remote_addr);
  if (!trusted) {
    logf("refused {} {} from {}: not a configured proxy", req.method, loggable(req.path),
         plainIp(raw.remote_addr));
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
  // no longer granted to ours, or no longer allowed to log in, is refused
  // at once.
  switch (servable(role)) {
    case Servable::kYes:
      break;
    case Servable::kNotGranted:
      logWarn("refused {} {} for {}: dbsheet's role may not act as it", req.method,
              loggable(req.path), loggable(role));
      refuseRole(res);
      return std::nullopt;
    case Servable::kUnsafe:
      logWarn("refused {} {} for {}: it is dbsheet's own role or can act as it", req.method,
              loggable(req.path), loggable(role));
      refuseRole(res);
      return std::nullopt;
  }
  grantMetadata(role);
  if (current.acting == db::Acting::kConnect) {
    if (auto made = db::ensureLogin(role); !made && made.error().loginRefused()) {
      logWarn("refused {} {} for {}: the database does not let dbsheet log in as it ({})",
              req.method, loggable(req.path), loggable(role), made.error().what());
      refuseRole(res);
      return std::nullopt;
    }
  }
  return User{role, {}};
}

// A session that may not go on: gone everywhere, whatever made it so.
void endSession(const std::string& token) {
  db::exec(
      "DELETE FROM gridmeta.sessions WHERE id = "
      "pg_catalog.sha256(pg_catalog.convert_to($1::text, 'UTF8'))",
      {token});
}

std::optional<User> identifyBySession(const Request& req, Response& res) {
  std::string token = cookieValue(*req.raw, kCookie);
  if (!wellFormed(token)) {
    needSignin(res, req);
    return std::nullopt;
  }
  auto r = db::exec(
      "SELECT s.role, s.secret, s.checked < pg_catalog.now() - pg_catalog.make_interval(secs => "
      "$2::int), r.oid IS NOT NULL AND (r.rolvaliduntil IS NULL OR r.rolvaliduntil > "
      "pg_catalog.now()) AND " +
          usableSessionRole() +
          " FROM gridmeta.sessions s LEFT JOIN pg_catalog.pg_roles r ON r.rolname = s.role "
          "WHERE s.id = pg_catalog.sha256(pg_catalog.convert_to($1::text, 'UTF8')) "
          "AND s.expires > pg_catalog.now()",
      {token, int64_t{kRecheckSeconds}});
  if (r.size() != 1 || !r.value(0, 0)) {
    needSignin(res, req);
    return std::nullopt;
  }
  User user{*r.value(0, 0), {}};
  auto end = [&](std::string_view why) {
    logf("session of {} ended: {}", loggable(user.role), why);
    endSession(token);
    needSignin(res, req);
    return std::nullopt;
  };
  // A role dropped, no longer granted to ours, made NOLOGIN or past its
  // VALID UNTIL ends its sessions for good: they do not come back with it.
  if (r.value(0, 3) != "t") return end("its role may no longer sign in here");
  auto password = r.value(0, 1) ? openPassword(token, user.role, *r.value(0, 1)) : std::nullopt;
  // A session of an earlier version keeps no password to log in with.
  if (!password) return end("it keeps no password to log in with");
  user.password = std::move(*password);
  if (r.value(0, 2) == "t") {
    auto checked = db::checkPassword(user.role, user.password);
    if (!checked && checked.error() != db::SigninFailure::kUnreachable) {
      return end("its password no longer signs in");
    }
    if (checked) {
      db::exec(
          "UPDATE gridmeta.sessions SET checked = pg_catalog.now() WHERE id = "
          "pg_catalog.sha256(pg_catalog.convert_to($1::text, 'UTF8'))",
          {token});
    }
  } else if (current.acting == db::Acting::kConnect) {
    if (auto made = db::ensureLogin(user.role, user.password);
        !made && made.error().loginRefused()) {
      return end("its password no longer signs in");
    }
  }
  return user;
}

// The peer and the addresses X-Forwarded-For names, left to right.
std::vector<std::string> forwardedFor(const httplib::Request& raw) {
  std::vector<std::string> out;
  for (auto [it, end] = raw.headers.equal_range("X-Forwarded-For"); it != end; ++it) {
    for (auto& item : items(it->second)) out.push_back(std::move(item));
  }
  return out;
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

namespace {

// A list of addresses and ranges from the setting `name`.
std::expected<std::vector<Range>, std::string> ranges(const char* name) {
  std::vector<Range> out;
  for (const auto& item : items(env(name))) {
    auto r = parseRange(item);
    if (!r) {
      return std::unexpected(std::string(name) + ": \"" + loggable(item) +
                             "\" is not an address or an address range");
    }
    out.push_back(*r);
  }
  return out;
}

}  // namespace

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
    auto from = ranges("DBSHEET_PROXY_FROM");
    if (!from) return std::unexpected(from.error());
    s.proxyFrom = std::move(*from);
    if (s.proxyFrom.empty()) {
      return std::unexpected(
          "DBSHEET_ACCESS=proxy needs DBSHEET_PROXY_FROM, the proxy's addresses");
    }
  }
  std::string actAs = env("DBSHEET_ACT_AS");
  if (!actAs.empty() && actAs != "connect" && actAs != "set-role") {
    return std::unexpected("DBSHEET_ACT_AS must be connect or set-role, not \"" + loggable(actAs) +
                           "\"");
  }
  // A proxy names its users without their passwords: logging in as them
  // needs a pg_hba.conf map that deployments made for SET ROLE lack, so
  // there SET ROLE stays the default and connecting is chosen by name.
  if (s.mode == Mode::kSignin) {
    s.acting = actAs == "set-role" ? db::Acting::kSetRole : db::Acting::kConnect;
  } else if (s.mode == Mode::kProxy) {
    s.acting = actAs == "connect" ? db::Acting::kConnect : db::Acting::kSetRole;
  }
  for (auto& name : items(env("DBSHEET_HOSTS"))) {
    name = lowercase(name);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty() || name.find_first_of("/:@ ") != std::string::npos) {
      return std::unexpected("DBSHEET_HOSTS: \"" + loggable(name) +
                             "\" is not a host name (give names without a port, or *)");
    }
    s.hosts.push_back(std::move(name));
  }
  auto trustedProxies = ranges("DBSHEET_TRUSTED_PROXIES");
  if (!trustedProxies) return std::unexpected(trustedProxies.error());
  s.trustedProxies = std::move(*trustedProxies);
  s.trustedProxies.insert(s.trustedProxies.end(), s.proxyFrom.begin(), s.proxyFrom.end());
  return s;
}

void configure(const Settings& settings) {
  current = settings;
  switch (current.acting) {
    case db::Acting::kNone:
      break;
    case db::Acting::kConnect:
      logf("acting for each user on connections logged in as that user (DBSHEET_ACT_AS=connect){}",
           current.mode == Mode::kProxy
               ? ", without a password: pg_hba.conf must let dbsheet's identity log in as each "
                 "role the proxy names (a user name map, with peer, cert or gss)"
               : "");
      break;
    case db::Acting::kSetRole:
      logWarn(
          "acting for users with SET ROLE on dbsheet's own connections (DBSHEET_ACT_AS=set-role): "
          "code a user wrote (a view, a function, a trigger) can act as any role dbsheet's own is "
          "a member of; DBSHEET_ACT_AS=connect has PostgreSQL judge each user as that user alone");
      break;
  }
  // The proxy mode keeps no sessions, but the grants to its users name the
  // table (kept from them), so it exists in both.
  if (current.mode == Mode::kLocal) return;
  db::Tx tx;
  // Processes starting together take turns, as for the other metadata.
  tx.exec("SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext('dbsheet.sessions'))");
  tx.exec(
      "CREATE TABLE IF NOT EXISTS gridmeta.sessions (id bytea PRIMARY KEY, role text NOT NULL, "
      "expires timestamptz NOT NULL, secret bytea, checked timestamptz NOT NULL DEFAULT now()); "
      "REVOKE ALL ON gridmeta.sessions FROM PUBLIC");
  // Sessions made by an earlier version have neither; without a password
  // they end at their next request.
  if (tx.exec("SELECT pg_catalog.count(*) FROM pg_catalog.pg_attribute WHERE attrelid = "
              "'gridmeta.sessions'::pg_catalog.regclass AND attname IN ('secret', 'checked')")
          .getInt(0, 0) < 2) {
    tx.exec(
        "ALTER TABLE gridmeta.sessions ADD COLUMN IF NOT EXISTS secret bytea, "
        "ADD COLUMN IF NOT EXISTS checked timestamptz NOT NULL DEFAULT now()");
  }
  // An earlier version, signing in dbsheet's own role as a user, revoked
  // the owner's rights to its own tables; the owner takes them back.
  for (const char* table : {"gridmeta.sessions", "gridmeta.notes"}) {
    auto owned = tx.exec(std::string("SELECT pg_catalog.count(*) FROM pg_catalog.pg_class c "
                                     "JOIN pg_catalog.pg_roles r ON r.oid = c.relowner WHERE "
                                     "c.oid = pg_catalog.to_regclass('") +
                         table +
                         "') AND r.rolname = CURRENT_USER AND NOT "
                         "pg_catalog.has_table_privilege(c.oid, 'SELECT, INSERT, DELETE')");
    if (owned.getInt(0, 0) > 0) {
      tx.exec(std::string("GRANT ALL ON ") + table + " TO CURRENT_USER");
      logWarn("{}: dbsheet's own rights to it were gone, and are given back", table);
    }
  }
  tx.commit();
}

Mode mode() { return current.mode; }

std::optional<User> identify(const Request& req, Response& res) {
  switch (current.mode) {
    case Mode::kLocal:
      return User{};
    case Mode::kProxy:
      return identifyByProxy(req, res);
    case Mode::kSignin:
      break;
  }
  if (req.path == "/signin" || req.path == "/signout") return User{};
  return identifyBySession(req, res);
}

bool hostAccepted(std::string_view host, const std::vector<std::string>& names) {
  // The port is left aside: a page of another site is served on whatever
  // port it likes, this one's included.
  std::string name;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = std::string(host.substr(0, close + 1));
  } else {
    name = std::string(host.substr(0, host.find(':')));
  }
  name = lowercase(std::move(name));
  if (name.ends_with('.')) name.pop_back();
  if (addressBytes(name)) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  for (const auto& n : names) {
    if (n == "*" || n == name) return true;
  }
  return false;
}

bool hostAccepted(const httplib::Request& raw) {
  if (!raw.has_header("Host")) return true;
  return hostAccepted(raw.get_header_value("Host"), current.hosts);
}

bool trustedProxy(std::string_view address) {
  for (const auto& r : current.trustedProxies) {
    if (inRange(r, address)) return true;
  }
  return false;
}

std::string clientIp(std::string_view peer, const std::vector<std::string>& forwarded,
                     const std::vector<Range>& trusted) {
  auto isTrusted = [&](std::string_view a) {
    for (const auto& r : trusted) {
      if (inRange(r, a)) return true;
    }
    return false;
  };
  std::string client = plainIp(std::string(peer));
  if (!isTrusted(client)) return client;
  // From the nearest hop outwards: each trusted proxy says who it heard.
  for (size_t k = forwarded.size(); k-- > 0;) {
    std::string hop = forwarded[k];
    // "1.2.3.4:5678" and "[::1]:5678" name a port too.
    if (hop.starts_with('[')) {
      hop = hop.substr(1, hop.find(']') - 1);
    } else if (std::count(hop.begin(), hop.end(), ':') == 1) {
      hop = hop.substr(0, hop.find(':'));
    }
    if (!addressBytes(hop)) break;
    client = plainIp(hop);
    if (!isTrusted(client)) break;
  }
  return client;
}

std::string clientIp(const httplib::Request& raw) {
  return clientIp(raw.remote_addr, forwardedFor(raw), current.trustedProxies);
}

bool proxied(const httplib::Request& raw) {
  if (raw.has_header("X-Forwarded-For") || raw.has_header("Forwarded") ||
      raw.has_header("X-Real-IP")) {
    return true;
  }
  return current.mode == Mode::kProxy && raw.has_header(current.proxyHeader.c_str());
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
  const std::string client = throttleKey(ip);
  // A name longer than PostgreSQL keeps is no role; its first bytes are
  // enough to count its failures by.
  const std::string counted = role.substr(0, 64);
  const auto now = Throttle::Clock::now();
  if (int64_t wait = throttle().waitSeconds(client, counted, now); wait > 0) {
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
    throttle().failed(client, counted, now);
    return answerPage(res, 401, role, kNotAccepted);
  }
  throttle().succeeded(client, counted);
  switch (servable(role)) {
    case Servable::kYes:
      break;
    case Servable::kNotGranted:
      logWarn("sign-in as {} from {} refused: dbsheet's role is not a member of it", loggable(role),
              ip);
      return answerPage(res, 403, role,
                        "dbsheet may not act as this role: an administrator must grant it to "
                        "dbsheet's own role.");
    case Servable::kUnsafe:
      logWarn("sign-in as {} from {} refused: it is dbsheet's own role or can act as it",
              loggable(role), ip);
      return answerPage(res, 403, role,
                        "This role cannot sign in here: it is dbsheet's own role, or it can act "
                        "as dbsheet's own role and so as every user.");
  }
  grantMetadata(role);
  std::string token = newToken();
  db::exec("DELETE FROM gridmeta.sessions WHERE expires <= pg_catalog.now()");
  db::exec(
      "INSERT INTO gridmeta.sessions (id, role, expires, secret, checked) VALUES "
      "(pg_catalog.sha256(pg_catalog.convert_to($1::text, 'UTF8')), $2, pg_catalog.now() + "
      "pg_catalog.make_interval(secs => $3::int8), pg_catalog.decode($4::text, 'hex'), "
      "pg_catalog.now())",
      {token, role, static_cast<int64_t>(std::chrono::seconds(kSessionLifetime).count()),
       sealPassword(token, role, password)});
  logf("signed in as {} from {}", loggable(role), ip);
  setCookie(res, raw, token, std::chrono::seconds(kSessionLifetime).count());
  res.status = 303;
  res.set_header("Location", "/");
}

void handleSignout(Response& res, const Request& req) {
  std::string token = cookieValue(*req.raw, kCookie);
  if (current.mode == Mode::kSignin && wellFormed(token)) {
    endSession(token);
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

int64_t Throttle::wait(const std::map<std::string, Entry>& entries, const std::string& key,
                       Clock::time_point now) {
  auto it = entries.find(key);
  if (it == entries.end() || it->second.until <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
}

void Throttle::count(std::map<std::string, Entry>& entries, const std::string& key, int free,
                     Clock::time_point now) {
  // Bounded: an attacker trying many names must not grow this without end.
  if (entries.size() >= 100000) {
    std::erase_if(entries, [&](const auto& e) { return e.second.last + kWindow <= now; });
  }
  auto& e = entries[key];
  if (e.failures > 0 && e.last + kWindow <= now) e = Entry{};
  ++e.failures;
  e.last = now;
  if (e.failures >= free) {
    const int doublings = std::min(e.failures - free, 16);
    e.until =
        now + std::min<std::chrono::seconds>(kMaxDelay, kFirstDelay * (int64_t{1} << doublings));
  }
}

int64_t Throttle::waitSeconds(const std::string& address, const std::string& role,
                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::max(wait(pairs_, address + "\n" + role, now), wait(clients_, address, now));
}

void Throttle::failed(const std::string& address, const std::string& role, Clock::time_point now) {
  std::lock_guard lock(mu_);
  count(pairs_, address + "\n" + role, kFreeFailures, now);
  count(clients_, address, kFreeFailuresPerClient, now);
}

void Throttle::succeeded(const std::string& address, const std::string& role) {
  std::lock_guard lock(mu_);
  pairs_.erase(address + "\n" + role);
}

}  // namespace dbsheet::server::access
