// Who may do what: the access mode, the sessions of the sign-in mode, and
// the role each request acts as.
//
// Three modes (DBSHEET_ACCESS):
//   local   no sign-in; every request acts as dbsheet's own role. Only on a
//           loopback address: the single-user case on one's own machine.
//   signin  a user signs in with a PostgreSQL role and its password
//           (checked by PostgreSQL, see db/signin.h); the session is a
//           random token in a cookie, stored hashed in gridmeta.sessions
//           with an expiry, so every process behind a balancer honours it
//           and signing out ends it everywhere.
//   proxy   an authenticating proxy names the role in a header
//           (DBSHEET_PROXY_HEADER), believed only from DBSHEET_PROXY_FROM.
// In both of the last two the dispatcher runs the request's handler under
// db::ActAs(role): PostgreSQL then decides what the user sees and changes.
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
// creates the sessions table when missing (throws db::Error on failure).
void configure(const Settings& settings);
Mode mode();

// The role `raw` acts as: empty for dbsheet's own role. When the request
// may not go on, answers it (401 for htmx and scripted requests, a
// redirect to /signin for page loads, 403 for a proxy mode request from
// elsewhere) and returns nullopt. Runs its statements as dbsheet's role.
std::optional<std::string> identify(const Request& req, Response& res);

// The value of the cookie `name` the request carries, empty without one.
std::string cookieValue(const httplib::Request& raw, std::string_view name);

// GET /signin: the form. POST /signin: checks role and password and starts
// a session. POST /signout: ends the request's session everywhere.
void handleSignin(Response& res, const Request& req);
void handleSignout(Response& res, const Request& req);

// Failed sign-ins per client address and role, so that passwords cannot
// be guessed at speed: after kMaxFailures failures within kWindow, further
// attempts are refused without asking PostgreSQL until the window of the
// first one has passed. Per process. Exposed for tests.
class Throttle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{15 * 60};
  using Clock = std::chrono::steady_clock;

  // Seconds until `address` may try `role` again; 0 when it may now.
  int64_t waitSeconds(const std::string& address, const std::string& role, Clock::time_point now);
  void failed(const std::string& address, const std::string& role, Clock::time_point now);
  void succeeded(const std::string& address, const std::string& role);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point first;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace dbsheet::server::access
