// What an operator needs of a running process: the settings for shutdown
// and logging, the draining state, the health check (GET /healthz), the
// metrics (GET /metrics, Prometheus text format) and the request log.
//
// Every request of the dispatcher passes through `observed`, which writes
// the info-level request line and counts it by route and status. The two
// endpoints are served ahead of the dispatcher: they take no handler slot
// (a health check must answer while every slot is busy), refuse nothing
// cross-site (they change nothing) and write no request line (a load
// balancer polls every second).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dbsheet::server::ops {

struct Settings {
  // DBSHEET_DRAIN_SECONDS: how long requests in flight may run on after a
  // stop signal; 0 to 3600, default 10.
  std::chrono::seconds drain{10};
  // DBSHEET_STREAM_STALL_SECONDS: how long a streamed answer (an export)
  // waits for a client that takes none of it before giving the client up;
  // 1 to 3600, default 60.
  std::chrono::seconds streamStall{60};
  // DBSHEET_SLOT_WAIT_SECONDS: how long a request waits for a handler slot
  // before it is answered 503 (busy); 0 to 3600, default 10.
  std::chrono::seconds slotWait{10};
  // DBSHEET_METRICS_ALLOW: addresses besides loopback that may read
  // /metrics, separated by commas.
  std::vector<std::string> metricsAllow;
  // DBSHEET_METRICS: off counts nothing and serves no /metrics (for
  // measuring what the counting costs); default on.
  bool metrics = true;
};

// Reads the settings from the environment and applies DBSHEET_LOG_LEVEL.
// A bad value is the message for the operator, naming the setting.
std::expected<Settings, std::string> readSettings();

// From now on /healthz answers 503 and every answer closes its connection.
void beginDrain();
// When a load balancer polls /healthz (a check came within `recent`), waits
// until it has been answered "draining" once, at most `bound`, and then
// `grace` more: the balancer reads that answer a moment after it was
// written, and what it sent in that moment must still be taken and
// answered. After that it sends nothing new, and closing the listening
// socket cuts no request. Returns at once when nobody polls.
void awaitBalancer(std::chrono::milliseconds recent, std::chrono::milliseconds bound,
                   std::chrono::milliseconds grace);
bool draining();
// Requests between their first handler step and their answer; a streamed
// answer (an export, a live page's events) counts until its last byte.
size_t requestsInFlight();
// Of those, the ones whose handler returned and whose answer still streams,
// and what each is (client, method, route and sheet, as the request line).
size_t streamsInFlight();
std::vector<std::string> streamsOpen();
// At the drain deadline: streamed answers stop at their next write, each
// logging that it was cut. `cutStreams` is the flag they read.
void cutStreams();
bool streamsCut();
// The settings read last (readSettings), for the parts that apply them.
std::chrono::seconds streamStall();
std::chrono::seconds slotWait();

using RawHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// `handler` with the request line, the metrics and the drain behaviour
// around it. `routes` are the dispatcher's exact paths: other paths count
// as "/" (the page) or "/static/", so that the metrics stay a fixed set
// whatever paths clients make up.
RawHandler observed(RawHandler handler, std::set<std::string> routes);

// GET /healthz and GET /metrics. REQUIRES: called before the dispatcher's
// catch-all routes are registered (httplib tries routes in order).
void registerEndpoints(httplib::Server& server, const Settings& settings);

// Waits up to `bound` for a health check still talking to the database.
// False when one still is: the process should then end without running
// destructors, since that check still uses the pool.
bool finishHealthChecks(std::chrono::milliseconds bound);

// The label a path is counted under (exposed for tests).
std::string routeLabel(const std::string& path, const std::set<std::string>& routes);
// The sheet a request names in its query or url-encoded body, or "-".
std::string sheetOf(const httplib::Request& raw);
// Whether `addr` (as httplib gives remote_addr) may read /metrics. A
// proxied request's `addr` is the client its proxy forwarded, which is
// never taken for this machine: a proxy on the same host would make
// everyone's request look local.
bool metricsAllowed(const std::string& addr, const std::vector<std::string>& allow,
                    bool proxied = false);

}  // namespace dbsheet::server::ops
