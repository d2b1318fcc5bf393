// The pool hands each statement or transaction a connection of its own and
// takes it back afterwards. A connection that broke is dropped together with
// every idle one (they were most likely opened before the same server
// restart), so after an outage the next request connects afresh.
//
// Idle connections are kept per role: dbsheet's own, and in the connect way
// of acting (db.h) each user's, logged in as that user. They share one
// bound, DBSHEET_POOL_SIZE, the longest idle going first. A user's
// connection only ever serves that user's statements.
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
  size_t size = 16;               // idle connections kept, of all roles together
  std::chrono::seconds idle{60};  // an idle connection is closed after this
};

// The search_path of dbsheet's own connections once users act through it:
// a name its statements leave unqualified (a function, an operator, a type)
// can then only be the system's, never one a user created in a schema of
// the default path ("$user", or public before PostgreSQL 15).
constexpr const char* kPinnedSearchPath = "SET search_path = pg_catalog, pg_temp";

// Whose session a user's new connection is: a pooler configured to log in
// with a user of its own (PgBouncer's user= in [databases]) would otherwise
// serve everyone as that user, unseen.
void checkSessionUser(Conn& c, const std::string& role) {
  auto r = c.run("SELECT SESSION_USER::text", {}, /*named=*/false);
  if (!r) throw std::move(r.error());
  if (r->size() != 1 || r->text(0, 0) != role) {
    throw Error(fmt::format(
        "a connection made as {} is the session of {}: something between dbsheet and "
        "PostgreSQL (a pooler with a user of its own) logs in as another role, so users "
        "cannot be acted for by connecting as them",
        role, r->size() == 1 ? std::string(r->text(0, 0)) : std::string("nobody")));
  }
}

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
  // An idle connection of `role` (empty: dbsheet's own), or none.
  std::unique_ptr<Conn> takeIdle(const std::string& role, std::string& conninfo) {
    std::lock_guard lock(mu_);
    if (!opened_) throw Error("database handle is not open");
    conninfo = conninfo_;
    for (size_t k = idle_.size(); k-- > 0;) {
      if (idle_[k].role != role) continue;
      auto c = std::move(idle_[k].conn);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
      if (!c->closedByServer()) return c;
      // Ended while idle (a restart, an administrator): the others most
      // likely were too. The request goes on with a fresh connection.
      idle_.clear();
      return nullptr;
    }
    return nullptr;
  }
  std::unique_ptr<Conn> acquire(const Login* user) {
    std::string conninfo;
    if (auto c = takeIdle(user ? user->role : std::string(), conninfo)) return c;
    if (!user) {
      auto c = std::make_unique<Conn>(conninfo);
      if (pinned.load()) {
        if (auto set = c->run(kPinnedSearchPath, {}, false); !set) throw std::move(set.error());
      }
      return c;
    }
    auto c = std::make_unique<Conn>(conninfo, *user);
    checkSessionUser(*c, user->role);
    return c;
  }
  bool hasIdle(const std::string& role) {
    std::lock_guard lock(mu_);
    for (auto& i : idle_) {
      if (i.role == role) return true;
    }
    return false;
  }
  void release(const std::string& role, std::unique_ptr<Conn> c) {
    if (!c || !c->ok()) return;
    std::unique_ptr<Conn> evicted;  // closed once the lock is given up
    {
      std::lock_guard lock(mu_);
      if (!opened_ || settings_.size == 0 || settings_.idle.count() == 0) return;
      idle_.push_back({role, std::move(c), Clock::now()});
      // The one idle longest makes room, whoever's it is: a role that came
      // back keeps its warm connection, one gone quiet gives its up first.
      if (idle_.size() > settings_.size) {
        evicted = std::move(idle_.front().conn);
        idle_.erase(idle_.begin());
      }
      if (idle_.size() == 1) wake_.notify_all();
    }
  }
  void dropIdle() {
    std::vector<Idle> closing;
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return settings_.size;
  }

  std::atomic<bool> pinned{false};

 private:
  struct Idle {
    std::string role;  // empty: dbsheet's own
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  // Closes connections idle for longer than the setting, so that a quiet
  // process behind a session-mode pooler (or a server with few slots) does
  // not hold server connections for ever. Connections are returned to the
  // back, so the front has idled longest.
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
  std::vector<Idle> idle_;  // oldest first
  std::thread reaper_;
};

Pool pool;

}  // namespace

bool worthPreparing(std::string_view sql) {
  return preparing.load(std::memory_order_relaxed) &&
         sql.find("gridmeta.") != std::string_view::npos;
}

Lease::Lease(const Login* user)
    : role_(user ? user->role : std::string()), c_(pool.acquire(user)) {}

Lease::~Lease() {
  if (broken_) {
    pool.dropIdle();
  } else if (!discarded_) {
    pool.release(role_, std::move(c_));
  }
}

void ensureConnection(const Login& user) {
  if (pool.hasIdle(user.role)) return;
  Lease lease(&user);
}

void adoptConnection(const std::string& role, std::unique_ptr<Conn> c) {
  checkSessionUser(*c, role);
  pool.release(role, std::move(c));
}

void pinOwnSearchPath() { pool.pinned.store(true); }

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
