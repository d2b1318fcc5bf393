// The pool hands each statement or transaction a connection of its own and
// takes it back afterwards. A connection that broke is dropped together with
// every idle one (they were most likely opened before the same server
// restart), so after an outage the next request connects afresh.
//
// Preparing is off by default because a transaction-mode pooler (PgBouncer)
// hands each transaction whichever server connection is free: a name this
// process prepared on one server connection is missing, or means another
// process's statement, on the next. With DBSHEET_PREPARED_STATEMENTS=on,
// statements on the metadata schema with parameters (fixed texts in the
// source) are prepared once per connection and then only executed, so the
// server parses and plans them once. Statements over user tables keep the
// unnamed path: their plans must follow the actual LIMIT and filters.

#include "db/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"

namespace dbsheet::db {

namespace {

// Set by Open from DBSHEET_PREPARED_STATEMENTS.
std::atomic<bool> preparing{false};

// An on/off setting; unset or empty is `fallback`.
bool onOffSetting(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string_view value(v);
  if (value == "on") return true;
  if (value == "off") return false;
  throw Error(fmt::format("{} must be \"on\" or \"off\", not \"{}\"", name, value));
}

// A whole-number setting from `low` to `high`; unset or empty is `fallback`.
int64_t numberSetting(const char* name, int64_t fallback, int64_t low, int64_t high) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string_view value(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size() || n < low || n > high) {
    throw Error(
        fmt::format("{} must be a whole number from {} to {}, not \"{}\"", name, low, high, value));
  }
  return n;
}

using Clock = std::chrono::steady_clock;

struct PoolSettings {
  size_t size = 16;               // idle connections kept
  std::chrono::seconds idle{60};  // an idle connection is closed after this
};

class Pool {
 public:
  ~Pool() { close(); }

  void open(std::string conninfo, PoolSettings settings) {
    close();
    std::lock_guard lock(mu_);
    conninfo_ = std::move(conninfo);
    settings_ = settings;
    opened_ = true;
    stopping_ = false;
    reaper_ = std::thread([this] { reap(); });
  }
  void close() {
    std::vector<Idle> closing;
    std::thread reaper;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      opened_ = false;
      stopping_ = true;
      reaper.swap(reaper_);
    }
    wake_.notify_all();
    if (reaper.joinable()) reaper.join();
  }
  std::unique_ptr<Conn> acquire() {
    std::string conninfo;
    {
      std::lock_guard lock(mu_);
      if (!opened_) throw Error("database handle is not open");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back().conn);
        idle_.pop_back();
        if (!c->closedByServer()) return c;
        // Ended while idle (a restart, an administrator): the others most
        // likely were too. The request goes on with a fresh connection.
        idle_.clear();
      }
      conninfo = conninfo_;
    }
    return std::make_unique<Conn>(conninfo);
  }
  void release(std::unique_ptr<Conn> c) {
    if (!c || !c->ok()) return;
    std::lock_guard lock(mu_);
    if (!opened_ || idle_.size() >= settings_.size || settings_.idle.count() == 0) return;
    idle_.push_back({std::move(c), Clock::now()});
    if (idle_.size() == 1) wake_.notify_all();
  }
  void dropIdle() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return settings_.size;
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  // Closes connections idle for longer than the setting, so that a quiet
  // process behind a session-mode pooler (or a server with few slots) does
  // not hold server connections for ever. Connections are taken from and
  // returned to the back, so the front has idled longest.
  void reap() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      std::vector<Idle> expired;
      const auto now = Clock::now();
      size_t n = 0;
      while (n < idle_.size() && idle_[n].since + settings_.idle <= now) ++n;
      if (n > 0) {
        std::move(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n),
                  std::back_inserter(expired));
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
        // Closing says goodbye to the server: not while others wait for the lock.
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (idle_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, idle_.front().since + settings_.idle);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool opened_ = false;
  bool stopping_ = false;
  std::string conninfo_;
  PoolSettings settings_;
  std::vector<Idle> idle_;
  std::thread reaper_;
};

Pool pool;

}  // namespace

bool worthPreparing(std::string_view sql) {
  return preparing.load(std::memory_order_relaxed) &&
         sql.find("gridmeta.") != std::string_view::npos;
}

Lease::Lease() : c_(pool.acquire()) {}

Lease::~Lease() {
  if (broken_) {
    pool.dropIdle();
  } else {
    pool.release(std::move(c_));
  }
}

void openPool() {
  // Every setting is read before anything changes, so a bad one leaves the
  // process as it was.
  const bool prepare = onOffSetting("DBSHEET_PREPARED_STATEMENTS", false);
  PoolSettings settings;
  settings.size = static_cast<size_t>(numberSetting("DBSHEET_POOL_SIZE", 16, 1, 1000));
  settings.idle = std::chrono::seconds(numberSetting("DBSHEET_POOL_IDLE_SECONDS", 60, 0, 86400));
  const int64_t connectTimeout = numberSetting("DBSHEET_CONNECT_TIMEOUT", 5, 0, 3600);
  // libpq's own limit on connecting, passed through its environment (a
  // connect_timeout in DATABASE_URL still wins). Without our setting, a
  // PGCONNECT_TIMEOUT the process was started with wins over our default.
  // Open runs before any other thread, so setting the environment is safe.
  static const std::optional<std::string> inherited = [] {
    const char* v = std::getenv("PGCONNECT_TIMEOUT");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  const char* ours = std::getenv("DBSHEET_CONNECT_TIMEOUT");
  setenv("PGCONNECT_TIMEOUT",
         ours && *ours ? std::to_string(connectTimeout).c_str()
         : inherited   ? inherited->c_str()
                       : "5",
         1);
  preparing = prepare;
  const char* url = std::getenv("DATABASE_URL");
  pool.open(url ? url : "", settings);
  // Connect once now so that an unreachable database ends start-up with a
  // clear message instead of at the first statement.
  Lease lease;
}

void closePool() { pool.close(); }

size_t poolSize() { return pool.size(); }

}  // namespace dbsheet::db
