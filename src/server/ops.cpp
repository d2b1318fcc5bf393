// The health check runs one probe (SELECT 1 on a pooled connection) at a
// time on a thread of its own, and every /healthz request waits for the
// next probe's outcome up to a short bound: a database that hangs instead
// of refusing then costs one stuck thread, not one per poll, and every
// poll still answers in time (503).
//
// The metrics are plain counters under one mutex: a request takes it once,
// for well under a microsecond, against the milliseconds its handler runs.

#include "server/ops.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "db/db.h"
#include "server/access.h"
#include "server/connections.h"
#include "server/intake.h"
#include "server/slots.h"

namespace dbsheet::server::ops {

namespace {

constexpr auto kHealthTimeout = std::chrono::seconds(2);

std::atomic<bool> drainingNow{false};
// DBSHEET_METRICS=off: nothing is counted and /metrics is not served.
std::atomic<bool> metricsOn{true};
std::atomic<size_t> inFlight{0};
// Answers that stream on after their handler returned.
std::atomic<size_t> streaming{0};
std::atomic<bool> cutNow{false};

// The streamed answers in flight, each as the request line says it, so that
// a drain that cuts them can say which.
struct OpenStreams {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::string> what;
};
OpenStreams& openStreams() {
  static OpenStreams* s = new OpenStreams;  // streams may end after static destruction began
  return *s;
}
std::atomic<int64_t> stallSeconds{60};
std::atomic<int64_t> slotWaitSeconds{10};

// ---- health ----

class Prober {
 public:
  bool check(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const uint64_t want = done_ + 1;
    if (!running_) {
      running_ = true;
      if (thread_.joinable()) thread_.join();  // ended: it set running_ false
      thread_ = std::thread([this] { probe(); });
    }
    // A probe under way began before this request: its outcome is recent
    // enough, and waiting for it keeps the probes one at a time.
    if (!wake_.wait_for(lock, timeout, [&] { return done_ >= want; })) {
      return false;
    }
    return ok_;
  }

  bool finish(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (!wake_.wait_for(lock, bound, [&] { return !running_; })) return false;
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  void probe() {
    bool ok = false;
    try {
      ok = db::tryExec("SELECT 1").has_value();
    } catch (const std::exception& e) {
      logDebug("health check: {}", e.what());
    }
    {
      std::lock_guard lock(mu_);
      ok_ = ok;
      ++done_;
      running_ = false;
    }
    wake_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  uint64_t done_ = 0;  // probes finished
  bool ok_ = false;    // the last one's outcome
};

Prober& prober() {
  static Prober* p = new Prober;  // outlives static destruction; see finishHealthChecks
  return *p;
}

// ---- metrics ----

constexpr std::array<double, 12> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,   1,    2.5,   5,    10};

struct Histogram {
  std::array<uint64_t, kBuckets.size()> counts{};  // not cumulative
  uint64_t count = 0;
  double sum = 0;
};

struct Metrics {
  std::mutex mu;
  std::map<std::pair<std::string, int>, uint64_t> requests;  // (route, status)
  std::map<std::string, Histogram> latency;                  // by route
};

Metrics& metrics() {
  static Metrics* m = new Metrics;  // requests may end after static destruction began
  return *m;
}

void record(const std::string& route, int status, double seconds) {
  if (!metricsOn.load(std::memory_order_relaxed)) return;
  auto& m = metrics();
  std::lock_guard lock(m.mu);
  ++m.requests[{route, status}];
  auto& h = m.latency[route];
  size_t b = 0;
  while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
  if (b < kBuckets.size()) ++h.counts[b];
  ++h.count;
  h.sum += seconds;
}

// Label values here are route paths, which hold no quote, backslash or
// newline, but a made-up value must not break the format.
std::string labelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Resident and virtual size from /proc/self/statm (in pages).
std::pair<uint64_t, uint64_t> memory() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return {resident * page, size * page};
}

std::string renderMetrics() {
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out += '\n';
  };
  {
    auto& m = metrics();
    std::lock_guard lock(m.mu);
    line("# HELP dbsheet_http_requests_total Requests answered, by route and status.");
    line("# TYPE dbsheet_http_requests_total counter");
    for (auto& [key, n] : m.requests) {
      line(fmt::format("dbsheet_http_requests_total{{route=\"{}\",status=\"{}\"}} {}",
                       labelValue(key.first), key.second, n));
    }
    line("# HELP dbsheet_http_request_duration_seconds Time from routing to the answer, by route.");
    line("# TYPE dbsheet_http_request_duration_seconds histogram");
    for (auto& [route, h] : m.latency) {
      const std::string r = labelValue(route);
      uint64_t cumulative = 0;
      for (size_t b = 0; b < kBuckets.size(); ++b) {
        cumulative += h.counts[b];
        line(
            fmt::format("dbsheet_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}",
                        r, kBuckets[b], cumulative));
      }
      line(
          fmt::format("dbsheet_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}",
                      r, h.count));
      line(fmt::format("dbsheet_http_request_duration_seconds_sum{{route=\"{}\"}} {}", r, h.sum));
      line(fmt::format("dbsheet_http_request_duration_seconds_count{{route=\"{}\"}} {}", r,
                       h.count));
    }
  }
  // Every handler runs on a pooled connection of its own and holds one of
  // DBSHEET_POOL_SIZE slots meanwhile, an export until its last row; the
  // requests beyond wait for a slot.
  const size_t slots = db::poolSize();
  const size_t inUse = slotsHeld();
  line("# HELP dbsheet_pool_size Handler slots and pooled connections kept (DBSHEET_POOL_SIZE).");
  line("# TYPE dbsheet_pool_size gauge");
  line(fmt::format("dbsheet_pool_size {}", slots));
  line("# HELP dbsheet_pool_in_use Requests holding a slot, each with its database connection.");
  line("# TYPE dbsheet_pool_in_use gauge");
  line(fmt::format("dbsheet_pool_in_use {}", inUse));
  line("# HELP dbsheet_pool_waiting Requests waiting for a slot.");
  line("# TYPE dbsheet_pool_waiting gauge");
  line(fmt::format("dbsheet_pool_waiting {}", slotsWaiting()));
  line("# HELP dbsheet_slot_timeouts_total Requests answered 503: no slot came free in time.");
  line("# TYPE dbsheet_slot_timeouts_total counter");
  line(fmt::format("dbsheet_slot_timeouts_total {}", slotTimeouts()));
  line("# HELP dbsheet_requests_in_flight Requests being answered, files included.");
  line("# TYPE dbsheet_requests_in_flight gauge");
  line(fmt::format("dbsheet_requests_in_flight {}", inFlight.load()));
  line("# HELP dbsheet_streams_in_flight Answers still streaming: exports, live pages' events.");
  line("# TYPE dbsheet_streams_in_flight gauge");
  line(fmt::format("dbsheet_streams_in_flight {}", streaming.load()));
  line("# HELP dbsheet_draining 1 once a stop signal has arrived.");
  line("# TYPE dbsheet_draining gauge");
  line(fmt::format("dbsheet_draining {}", drainingNow.load() ? 1 : 0));
  line("# HELP dbsheet_db_errors_total Statements refused by SQLSTATE class; lost: connections.");
  line("# TYPE dbsheet_db_errors_total counter");
  for (auto& [sqlclass, n] : db::errorCounts()) {
    line(fmt::format("dbsheet_db_errors_total{{class=\"{}\"}} {}", labelValue(sqlclass), n));
  }
  auto [resident, virt] = memory();
  line("# HELP process_resident_memory_bytes Resident memory size in bytes.");
  line("# TYPE process_resident_memory_bytes gauge");
  line(fmt::format("process_resident_memory_bytes {}", resident));
  line("# HELP process_virtual_memory_bytes Virtual memory size in bytes.");
  line("# TYPE process_virtual_memory_bytes gauge");
  line(fmt::format("process_virtual_memory_bytes {}", virt));
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t numberSetting(const char* name, int64_t fallback, int64_t low, int64_t high,
                      std::string& error) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int64_t n = 0;
  std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    error = fmt::format("{} must be a whole number from {} to {}, not \"{}\"", name, low, high, v);
  }
  return n;
}

}  // namespace

std::expected<Settings, std::string> readSettings() {
  Settings s;
  std::string error;
  s.drain = std::chrono::seconds(numberSetting("DBSHEET_DRAIN_SECONDS", 10, 0, 3600, error));
  if (!error.empty()) return std::unexpected(error);
  s.streamStall =
      std::chrono::seconds(numberSetting("DBSHEET_STREAM_STALL_SECONDS", 60, 1, 3600, error));
  if (!error.empty()) return std::unexpected(error);
  s.slotWait = std::chrono::seconds(numberSetting("DBSHEET_SLOT_WAIT_SECONDS", 10, 0, 3600, error));
  if (!error.empty()) return std::unexpected(error);
  stallSeconds.store(s.streamStall.count());
  slotWaitSeconds.store(s.slotWait.count());
  if (const char* allow = std::getenv("DBSHEET_METRICS_ALLOW")) {
    std::stringstream parts(allow);
    std::string part;
    while (std::getline(parts, part, ',')) {
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      while (!part.empty() && part.back() == ' ') part.pop_back();
      if (!part.empty()) s.metricsAllow.push_back(part);
    }
  }
  if (const char* v = std::getenv("DBSHEET_METRICS"); v && *v) {
    const std::string_view m(v);
    if (m != "on" && m != "off") {
      return std::unexpected(fmt::format("DBSHEET_METRICS must be on or off, not \"{}\"", m));
    }
    s.metrics = m == "on";
  }
  metricsOn.store(s.metrics);
  LogLevel level = LogLevel::kInfo;
  if (const char* v = std::getenv("DBSHEET_LOG_LEVEL"); v && *v) {
    auto parsed = parseLogLevel(v);
    if (!parsed) return std::unexpected(parsed.error());
    level = *parsed;
  }
  setLogLevel(level);
  return s;
}

namespace {
// When /healthz was last asked (steady clock, ns), and whether it has been
// answered "draining" since the drain began.
std::atomic<int64_t> lastHealthCheck{std::numeric_limits<int64_t>::min()};
std::atomic<bool> balancerTold{false};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void beginDrain() { drainingNow.store(true); }

void awaitBalancer(std::chrono::milliseconds recent, std::chrono::milliseconds bound,
                   std::chrono::milliseconds grace) {
  const int64_t last = lastHealthCheck.load();
  if (last == std::numeric_limits<int64_t>::min() ||
      nowNs() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(recent).count()) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!balancerTold.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (balancerTold.load()) std::this_thread::sleep_for(grace);
}
bool draining() { return drainingNow.load(); }
size_t requestsInFlight() { return inFlight.load(); }
size_t streamsInFlight() { return streaming.load(); }
void cutStreams() { cutNow.store(true); }
std::vector<std::string> streamsOpen() {
  auto& open = openStreams();
  std::lock_guard lock(open.mu);
  std::vector<std::string> out;
  for (auto& [id, what] : open.what) out.push_back(what);
  return out;
}
bool streamsCut() { return cutNow.load(); }
std::chrono::seconds streamStall() { return std::chrono::seconds(stallSeconds.load()); }
std::chrono::seconds slotWait() { return std::chrono::seconds(slotWaitSeconds.load()); }

std::string routeLabel(const std::string& path, const std::set<std::string>& routes) {
  if (path.starts_with("/static/")) return "/static/";
  if (routes.count(path)) return path;
  return "/";
}

std::string sheetOf(const httplib::Request& raw) {
  std::string id = raw.get_param_value("sheet_id");
  if (id.empty() && raw.get_header_value("Content-Type").rfind("multipart/", 0) != 0) {
    std::string_view body = raw.body;
    for (size_t at = 0; at < body.size();) {
      size_t amp = body.find('&', at);
      std::string_view field = body.substr(at, amp == std::string_view::npos ? amp : amp - at);
      if (field.starts_with("sheet_id=")) {
        id = field.substr(9);
        break;
      }
      if (amp == std::string_view::npos) break;
      at = amp + 1;
    }
  }
  // Only a number: the line must carry nothing a user typed.
  return allDigits(id) ? id : "-";
}

bool metricsAllowed(const std::string& addr, const std::vector<std::string>& allow, bool proxied) {
  std::string plain = addr;
  if (plain.rfind("::ffff:", 0) == 0 && plain.find('.') != std::string::npos) plain.erase(0, 7);
  if (!proxied && (plain == "::1" || plain.rfind("127.", 0) == 0)) return true;
  for (auto& a : allow) {
    if (a == plain) return true;
  }
  return false;
}

RawHandler observed(RawHandler handler, std::set<std::string> routes) {
  return [handler = std::move(handler), routes = std::move(routes)](const httplib::Request& raw,
                                                                    httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    // Read whole: what follows is the answer, which takes what it takes.
    requestRead();
    const std::string route = routeLabel(raw.path, routes);
    ++inFlight;
    struct Leave {
      ~Leave() { --inFlight; }
    };
    auto leave = std::make_shared<Leave>();
    handler(raw, res);
    // A streamed answer is in flight until httplib has written its last
    // chunk (or given the client up) and released it.
    if (res.content_provider_) {
      ++streaming;
      struct Streamed {
        uint64_t id;
        ~Streamed() {
          --streaming;
          auto& open = openStreams();
          std::lock_guard lock(open.mu);
          open.what.erase(id);
        }
      };
      auto& open = openStreams();
      uint64_t id = 0;
      {
        std::lock_guard lock(open.mu);
        id = open.next++;
        open.what[id] =
            fmt::format("{} {} {} sheet {}", clientAddress(raw), raw.method, route, sheetOf(raw));
      }
      res.content_provider_resource_releaser_ =
          [inner = std::move(res.content_provider_resource_releaser_), leave,
           streamed = std::make_shared<Streamed>(id)](bool success) {
            if (inner) inner(success);
          };
    }
    // The client learns that this connection ends with this answer, instead
    // of finding it closed under its next request.
    if (draining()) res.set_header("Connection", "close");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A file answer leaves the status to httplib: 200, or 206 for parts.
    const int status = res.status != -1 ? res.status : raw.ranges.empty() ? 200 : 206;
    record(route, status, seconds);
    logf("{} {} {} {} {:.1f}ms sheet {}", clientAddress(raw), raw.method, route, status,
         seconds * 1000, sheetOf(raw));
  };
}

void registerEndpoints(httplib::Server& server, const Settings& settings) {
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = !draining() && prober().check(kHealthTimeout) && !draining();
    res.status = ok ? 200 : 503;
    res.set_content(ok           ? "ok\n"
                    : draining() ? "draining\n"
                                 : "database unreachable\n",
                    "text/plain; charset=utf-8");
    lastHealthCheck.store(nowNs());
    if (draining()) {
      res.set_header("Connection", "close");
      balancerTold.store(true);
    }
    record("/healthz", res.status,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  });
  if (!settings.metrics) {
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("metrics are switched off (DBSHEET_METRICS=off)\n",
                      "text/plain; charset=utf-8");
    });
    return;
  }
  server.Get("/metrics", [allow = settings.metricsAllow](const httplib::Request& raw,
                                                         httplib::Response& res) {
    // Through a proxy, the client it names, when it is one of ours.
    const bool proxied = access::proxied(raw);
    const std::string client = !proxied                                ? raw.remote_addr
                               : access::trustedProxy(raw.remote_addr) ? access::clientIp(raw)
                                                                       : std::string();
    if (!access::hostAccepted(raw) || (client.empty() || !metricsAllowed(client, allow, proxied))) {
      res.status = 403;
      res.set_content("metrics are served to loopback and DBSHEET_METRICS_ALLOW only\n",
                      "text/plain; charset=utf-8");
      return;
    }
    res.set_content(renderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

bool finishHealthChecks(std::chrono::milliseconds bound) { return prober().finish(bound); }

}  // namespace dbsheet::server::ops
