// Who may do what: the access mode, the sessions of the sign-in mode, and
// the role each request acts as.
//
// Three modes (DBSHEET_ACCESS):
//   local   no sign-in; every request acts as dbsheet's own role. Only on a
//           loopback address: the single-user case on one's own machine.
//   signin  a user signs in with a PostgreSQL role and its password
//           (checked by PostgreSQL, see db/signin.h); the session is a
//           random token in a cookie, stored hashed in gridmeta.sessions
//           with an expiry and the password sealed under the token
//           (server/sealed.h), so every process behind a balancer honours
//           it, can log in as the user for it, and signing out ends it
//           everywhere.
//   proxy   an authenticating proxy names the role in a header
//           (DBSHEET_PROXY_HEADER), believed only from DBSHEET_PROXY_FROM.
// In both of the last two the dispatcher runs the request's handler under
// db::ActAs(role): PostgreSQL then decides what the user sees and changes,
// by default on connections logged in as the user (DBSHEET_ACT_AS=connect;
// set-role keeps the former way, db/db.h says what it cannot prevent).
//
// Whatever the mode, a request must name this server in its Host header (an
// address, localhost, or a name of DBSHEET_HOSTS): a page of another site
// whose name was made to resolve to this server's address (DNS rebinding)
// names its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "server/server.h"

namespace dbsheet::server::access {

enum class Mode { kLocal, kSignin, kProxy };

// An address range: IPv4 addresses are held as IPv4-mapped IPv6 ones.
struct Range {
  uint8_t bytes[16] = {};
  int bits = 0;  // prefix length, in the 128-bit form
};

struct Settings {
  Mode mode = Mode::kLocal;
  std::string listen;            // DBSHEET_LISTEN; empty: 127.0.0.1 and ::1
  std::string proxyHeader;       // DBSHEET_PROXY_HEADER
  std::vector<Range> proxyFrom;  // DBSHEET_PROXY_FROM
  // DBSHEET_ACT_AS: how a user is acted for; kNone in the local mode.
  db::Acting acting = db::Acting::kNone;
  // DBSHEET_HOSTS, lower-case: the names besides addresses and localhost
  // that a request's Host may give; "*" takes any.
  std::vector<std::string> hosts;
  // DBSHEET_TRUSTED_PROXIES, and in the proxy mode DBSHEET_PROXY_FROM: the
  // reverse proxies whose X-Forwarded-For names the client.
  std::vector<Range> trustedProxies;
};

// Reads and checks the settings; a bad or unsafe combination is a message
// for the operator (start-up then ends).
std::expected<Settings, std::string> readSettings();
// Parses "10.0.0.5", "fd00::/8", "192.168.0.0/16"; nullopt when malformed.
std::optional<Range> parseRange(std::string_view text);
// Whether `address` (a literal address, as a socket reports it) is in `r`.
bool inRange(const Range& r, std::string_view address);
// 127.0.0.0/8, ::1, their IPv4-mapped forms and "localhost".
bool loopbackAddress(std::string_view address);

// Makes `settings` the process's own. In the sign-in and proxy modes,
// creates the sessions table when missing or brings it up to date, and
// says in the log how users are acted for (throws db::Error on failure).
// REQUIRES: db::setActing(settings.acting) before the pool opened.
void configure(const Settings& settings);
Mode mode();

// Whom a request acts for.
struct User {
  std::string role;      // empty: dbsheet's own
  std::string password;  // the sign-in mode's, for logging in as the user
};

// The user `req` acts for. When the request may not go on, answers it
// (401 for htmx and scripted requests, a redirect to /signin for page
// loads, 403 for a proxy mode request from elsewhere or for a role dbsheet
// does not act as) and returns nullopt. Runs its statements as dbsheet's
// role.
std::optional<User> identify(const Request& req, Response& res);

// Whether the Host header names this server: an address (a page whose
// name resolved to this server's address names its name), localhost or a
// name under it, or a name of DBSHEET_HOSTS. A request without one (an
// HTTP/1.0 client, no browser) passes.
bool hostAccepted(const httplib::Request& raw);
bool hostAccepted(std::string_view host, const std::vector<std::string>& names);

// Whether `address` (as a socket reports it) is one of the trusted proxies.
bool trustedProxy(std::string_view address);
// The client's address: the peer's, or, when the peer is a trusted proxy,
// the nearest address its X-Forwarded-For names that is not a trusted
// proxy itself. IPv4 in its plain form.
std::string clientIp(const httplib::Request& raw);
std::string clientIp(std::string_view peer, const std::vector<std::string>& forwardedFor,
                     const std::vector<Range>& trusted);
// Whether the request came through a proxy: it carries X-Forwarded-For,
// Forwarded or X-Real-IP, or, in the proxy mode, the user header. Such a
// request is never taken for one from this machine, whatever its peer.
bool proxied(const httplib::Request& raw);

// The value of the cookie `name` the request carries, empty without one.
std::string cookieValue(const httplib::Request& raw, std::string_view name);

// GET /signin: the form. POST /signin: checks role and password and starts
// a session. POST /signout: ends the request's session everywhere.
void handleSignin(Response& res, const Request& req);
void handleSignout(Response& res, const Request& req);

// Failed sign-ins, so that passwords cannot be guessed at speed, counted
// per client (clientIp, an IPv6 client by its /64) and role, and per client
// over all roles (one password tried on many roles). Past the free
// failures of either count, each further failure makes the client wait
// before its next try of that role (or of any role): kFirstDelay, then
// twice as long each time, up to kMaxDelay. The counts are forgotten
// kWindow after their last failure, and a success clears its pair. Only
// the client that failed ever waits: no one can keep another from signing
// in. Per process. Exposed for tests.
class Throttle {
 public:
  static constexpr int kFreeFailures = 5;            // per client and role
  static constexpr int kFreeFailuresPerClient = 20;  // per client, all roles together
  static constexpr std::chrono::seconds kFirstDelay{30};
  static constexpr std::chrono::seconds kMaxDelay{15 * 60};
  static constexpr std::chrono::seconds kWindow{15 * 60};
  using Clock = std::chrono::steady_clock;

  // Seconds until `address` may try `role` again; 0 when it may now.
  int64_t waitSeconds(const std::string& address, const std::string& role, Clock::time_point now);
  void failed(const std::string& address, const std::string& role, Clock::time_point now);
  void succeeded(const std::string& address, const std::string& role);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;   // of the latest failure
    Clock::time_point until;  // no try before then
  };
  static int64_t wait(const std::map<std::string, Entry>& entries, const std::string& key,
                      Clock::time_point now);
  static void count(std::map<std::string, Entry>& entries, const std::string& key, int free,
                    Clock::time_point now);
  std::mutex mu_;
  std::map<std::string, Entry> pairs_;    // client and role
  std::map<std::string, Entry> clients_;  // client alone
};

}  // namespace dbsheet::server::access
