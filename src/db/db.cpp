// The pool hands each statement or transaction a connection of its own and
// takes it back afterwards. A connection that broke is dropped together with
// every idle one (they were most likely opened before the same server
// restart), so after an outage the next request connects afresh.
//
// Two things keep a row load to the statements it needs:
//   - a transaction sends BEGIN only with its first statement, so one that
//     runs none (the join walk once every constraint is cached) costs no
//     round trip at all;
//   - with DBSHEET_PREPARED_STATEMENTS=on, statements on the metadata
//     schema with parameters (fixed texts in the source) are prepared once
//     per connection and then only executed, so the server parses and plans
//     them once. Statements over user tables keep the unnamed path: their
//     plans must follow the actual LIMIT and filters.
//
// Preparing is off by default because a transaction-mode pooler (PgBouncer)
// hands each transaction whichever server connection is free: a name this
// process prepared on one server connection is missing, or means another
// process's statement, on the next. libpq's unnamed statement is parsed and
// bound in the same round trip, so it is safe behind any pooler.

#include "db/db.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <thread>
#include <unordered_map>

namespace dbsheet::db {

namespace {

std::atomic<uint64_t> statements{0};

// The whole connection string, then every password in it as written and
// percent-decoded: from the user information of a URI and from a
// "password" parameter of either form. Longest first.
std::vector<std::string> secretsOf(std::string_view conninfo) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view s) {
    if (s.empty()) return;
    out.emplace_back(s);
    std::string decoded;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        decoded += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += s[i];
      }
    }
    if (!decoded.empty() && decoded != s) out.push_back(std::move(decoded));
  };
  add(conninfo);
  if (auto scheme = conninfo.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = conninfo.substr(scheme + 3);
    if (auto at = rest.find('@'); at != std::string_view::npos) {
      std::string_view user = rest.substr(0, at);
      if (auto colon = user.find(':'); colon != std::string_view::npos) add(user.substr(colon + 1));
    }
  }
  for (size_t at = conninfo.find("password"); at != std::string_view::npos;
       at = conninfo.find("password", at + 8)) {
    size_t i = at + 8;
    while (i < conninfo.size() && conninfo[i] == ' ') ++i;
    if (i >= conninfo.size() || conninfo[i] != '=') continue;
    ++i;
    while (i < conninfo.size() && conninfo[i] == ' ') ++i;
    std::string_view value = conninfo.substr(i);
    if (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    add(value.substr(0, value.find_first_of(" \t\n'")));
    add(value.substr(0, value.find_first_of(" \t\n'&")));
    add(value);  // an unterminated value runs to the end
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// libpq quotes a malformed URI whole in its message, and a malformed token
// of it (a password among them) as written; neither may reach a log.
std::string redact(std::string msg, std::string_view conninfo) {
  for (const auto& secret : secretsOf(conninfo)) {
    for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at)) {
      msg.replace(at, secret.size(), "xxxxx");
      at += 5;
    }
  }
  return msg;
}

// A pooled connection and the statements prepared on it (text -> name).
struct Conn {
  explicit Conn(const std::string& conninfo) : c(conninfo) {}
  pqxx::connection c;
  std::unordered_map<std::string, std::string> prepared;
};

// Metadata statements are a handful of fixed texts; the cap only bounds
// what an unexpected caller could make a connection hold.
constexpr size_t kMaxPrepared = 64;

// Set by Open from DBSHEET_PREPARED_STATEMENTS.
std::atomic<bool> preparing{false};

bool worthPreparing(std::string_view sql) {
  return preparing.load(std::memory_order_relaxed) &&
         sql.find("gridmeta.") != std::string_view::npos;
}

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

// Failures by SQLSTATE class, for the metrics; counted where libpqxx's
// failures are translated, so every path counts once.
struct ErrorTally {
  std::mutex mu;
  std::map<std::string, uint64_t> byClass;
};
ErrorTally& errorTally() {
  static ErrorTally* t = new ErrorTally;  // counted into until the process ends
  return *t;
}
void countError(const std::string& sqlclass) {
  auto& t = errorTally();
  std::lock_guard lock(t.mu);
  ++t.byClass[sqlclass];
}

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
        if (!closedByServer(*c)) return c;
        // Ended while idle (a restart, an administrator): the others most
        // likely were too. The request goes on with a fresh connection.
        idle_.clear();
      }
      conninfo = conninfo_;
    }
    try {
      return std::make_unique<Conn>(conninfo);
    } catch (const std::exception& e) {
      // Not through `translated`: this message may quote the connection string.
      countError("lost");
      throw Error(Error::Lost{}, redact(cleanMessage(e.what()), conninfo));
    }
  }
  void release(std::unique_ptr<Conn> c) {
    if (!c || !c->c.is_open()) return;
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

  // An idle connection has nothing to read unless the server ended it (the
  // backend's last message, or end of file). Checking costs no round trip;
  // before, a transaction's BEGIN found out, and libpqxx reconnected there.
  static bool closedByServer(Conn& conn) {
    int fd = conn.c.sock();
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // libpq messages run over several lines; keep only the first, which names
  // host and reason, so that a log line stays one line.
  static std::string cleanMessage(std::string msg) {
    if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg;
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

// Borrows a connection for one scope.
class Lease {
 public:
  Lease() : c_(pool.acquire()) {}
  ~Lease() {
    if (broken_) {
      pool.dropIdle();
    } else {
      pool.release(std::move(c_));
    }
  }
  pqxx::connection& operator*() { return c_->c; }
  Conn& conn() { return *c_; }
  void markBroken() { broken_ = true; }

 private:
  std::unique_ptr<Conn> c_;
  bool broken_ = false;
};

// The database's refusal: "ERROR:  msg\nLINE 1: ..." becomes
// "ERROR: msg (SQLSTATE 42P01)".
Error refusal(std::string msg, const std::string& sqlstate) {
  countError(sqlstate.size() >= 2 ? sqlstate.substr(0, 2) : "unknown");
  if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  if (msg.rfind("ERROR:  ", 0) == 0) msg = "ERROR: " + msg.substr(8);
  if (!sqlstate.empty()) msg += " (SQLSTATE " + sqlstate + ")";
  return Error(msg, sqlstate);
}

// The one translation of libpqxx's failures into db::Error. Runs `f` on
// `lease`'s connection: the database's refusal of a statement comes back as
// a value; a lost connection (also one lost during a commit, whose outcome
// is then unknown) marks the lease broken and is thrown, as is any other
// failure.
template <typename F>
auto translated(Lease* lease, F&& f) -> std::expected<std::invoke_result_t<F>, Error> {
  auto lost = [lease](std::string_view what) {
    if (lease) lease->markBroken();
    countError("lost");
    return Error(Error::Lost{},
                 "database connection lost: " + Pool::cleanMessage(std::string(what)));
  };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const pqxx::broken_connection& e) {
    throw lost(e.what());
  } catch (const pqxx::in_doubt_error& e) {
    throw lost(e.what());
  } catch (const pqxx::sql_error& e) {
    return std::unexpected(refusal(e.what(), e.sqlstate()));
  } catch (const pqxx::transaction_rollback& e) {
    // libpqxx 6 throws these by SQLSTATE but drops the code from them.
    const char* sqlstate = dynamic_cast<const pqxx::serialization_failure*>(&e)          ? "40001"
                           : dynamic_cast<const pqxx::deadlock_detected*>(&e)            ? "40P01"
                           : dynamic_cast<const pqxx::statement_completion_unknown*>(&e) ? "40003"
                                                                                         : "40000";
    return std::unexpected(refusal(e.what(), sqlstate));
  } catch (const pqxx::failure& e) {
    throw Error(Pool::cleanMessage(e.what()));
  }
}

// For the steps where a refusal ends the operation too.
template <typename T>
T orStop(std::expected<T, Error> r) {
  if (!r) throw std::move(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Bound {
  std::vector<std::optional<std::string>> storage;
  std::vector<const char*> ptrs;
  void finish() {
    ptrs.clear();
    for (auto& s : storage) ptrs.push_back(s ? s->c_str() : nullptr);
  }
};

void checkNoNul(const std::string& s) {
  // libpq reads parameters as C strings: a NUL would silently cut the value.
  if (s.find('\0') != std::string::npos) throw Error("text values cannot contain a NUL byte");
}

std::optional<std::string> toText(const Param& p) {
  struct V {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(double v) const {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return fmt::format("{}", v);
    }
    std::optional<std::string> operator()(const std::string& v) const {
      checkNoNul(v);
      return v;
    }
    std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    std::optional<std::string> operator()(const std::vector<int64_t>& v) const {
      return formatIntArray(v);
    }
    std::optional<std::string> operator()(const std::vector<std::string>& v) const {
      for (auto& s : v) checkNoNul(s);
      return formatTextArray(v);
    }
  };
  return std::visit(V{}, p);
}

Bound bindParams(const Params& params) {
  Bound b;
  for (auto& p : params) b.storage.push_back(toText(p));
  b.finish();
  return b;
}

// The name `sql` is prepared under on `conn` (declared on first use; libpqxx
// sends the PREPARE with the first execution), or null to run it unnamed.
const std::string* preparedName(Conn& conn, std::string_view sql) {
  if (!worthPreparing(sql)) return nullptr;
  std::string text(sql);
  auto it = conn.prepared.find(text);
  if (it != conn.prepared.end()) return &it->second;
  if (conn.prepared.size() >= kMaxPrepared) return nullptr;
  std::string name = "dbsheet_" + std::to_string(conn.prepared.size());
  conn.c.prepare(name, text);
  return &conn.prepared.emplace(std::move(text), std::move(name)).first->second;
}

// Runs one statement in `t`.
template <typename T>
std::expected<Result, Error> run(T& t, std::string_view sql, const Bound& b, Lease* lease) {
  statements.fetch_add(1, std::memory_order_relaxed);
  return translated(lease, [&] {
    pqxx::result r;
    if (b.ptrs.empty()) {
      r = t.exec(std::string(sql));
    } else if (const std::string* name = lease ? preparedName(lease->conn(), sql) : nullptr) {
      r = t.exec_prepared(*name, pqxx::prepare::make_dynamic_params(b.ptrs));
    } else {
      r = t.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(b.ptrs));
    }
    return Result(r);
  });
}

std::expected<Result, Error> autocommit(std::string_view sql, const Bound& b) {
  Lease lease;
  auto t =
      orStop(translated(&lease, [&] { return std::make_unique<pqxx::nontransaction>(*lease); }));
  return run(*t, sql, b, &lease);
}

Bound bindNamed(std::string_view sql, const NamedValues& values, std::string& text) {
  Bound b;
  text = bindNames(sql, values, b.storage);
  for (auto& s : b.storage) {
    if (s) checkNoNul(*s);
  }
  b.finish();
  return b;
}

std::expected<Result, std::string> messageOnly(std::expected<Result, Error> r) {
  if (!r) return std::unexpected(std::string(r.error().what()));
  return std::move(*r);
}

}  // namespace

// ---- Result ----

namespace {

// libpqxx 6.4 reads every field through row and field objects that each
// copy the result's two shared pointers (atomic counts), and gives no access
// to the libpq result underneath. It keeps that result as the first member
// of pqxx::result, a standard-layout class, so the pointer can be read there;
// the layout is checked when compiling and the pointer on every result
// (against what libpqxx reads for the first field) before it is used.
const PGresult* libpqResult(const pqxx::result& r) {
  using First = std::shared_ptr<const pqxx::internal::pq::PGresult>;
  static_assert(std::is_standard_layout_v<pqxx::result>);
  static_assert(sizeof(pqxx::result) >= 2 * sizeof(First) &&
                alignof(pqxx::result) == alignof(First));
  const PGresult* pg = reinterpret_cast<const First&>(r).get();
  if (!pg || PQntuples(pg) != static_cast<int>(r.size()) ||
      PQnfields(pg) != static_cast<int>(r.columns())) {
    return nullptr;
  }
  if (!r.empty() && r.columns() > 0 && PQgetvalue(pg, 0, 0) != r[0][0].c_str()) return nullptr;
  return pg;
}

// A result with the text of every field found once, up front, so reads are
// array lookups. Text-format values never hold a NUL byte, so a field's
// length is that of its C string. A NULL field reads as the empty text; the
// callers that must tell it apart ask (isNull).
struct IndexedResult : pqxx::result {
  explicit IndexedResult(const pqxx::result& r)
      : pqxx::result(r), rows(r.size()), cols(static_cast<size_t>(r.columns())) {
    texts.reserve(rows * cols);
    if ((pg = libpqResult(r))) {
      const int nrows = static_cast<int>(rows), ncols = static_cast<int>(cols);
      for (int row = 0; row < nrows; ++row) {
        for (int col = 0; col < ncols; ++col) texts.push_back(PQgetvalue(pg, row, col));
      }
      return;
    }
    for (const auto& row : r) {
      for (const auto& f : row) texts.push_back(f.c_str());
    }
  }
  void check(size_t row, size_t col) const {
    if (row >= rows || col >= cols) {
      throw Error(fmt::format("field {},{} out of range of a {}x{} result", row, col, rows, cols));
    }
  }
  std::string_view text(size_t row, size_t col) const {
    check(row, col);
    return texts[row * cols + col];
  }
  bool isNull(size_t row, size_t col) const {
    check(row, col);
    if (pg) return PQgetisnull(pg, static_cast<int>(row), static_cast<int>(col)) != 0;
    const auto field =
        (*this)[static_cast<pqxx::result::size_type>(row)][static_cast<pqxx::row::size_type>(col)];
    return field.is_null();
  }
  const PGresult* pg = nullptr;  // null when only libpqxx's reads can be trusted
  size_t rows;
  size_t cols;
  std::vector<const char*> texts;
};

// Every Result made from a query holds an IndexedResult: the constructor is
// the only way in. A default one holds nothing and has no fields to read.
const IndexedResult& indexed(const std::shared_ptr<const pqxx::result>& r, size_t row, size_t col) {
  if (!r) throw Error(fmt::format("field {},{} out of range of an empty result", row, col));
  return static_cast<const IndexedResult&>(*r);
}

}  // namespace

Result::Result(const pqxx::result& r) : r_(std::make_shared<const IndexedResult>(r)) {}
size_t Result::size() const { return r_ ? r_->size() : 0; }
size_t Result::columns() const { return r_ ? static_cast<size_t>(r_->columns()) : 0; }
std::string Result::columnName(size_t col) const {
  return r_->column_name(static_cast<pqxx::row::size_type>(col));
}
int Result::columnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns(); ++i) {
    if (columnName(i) == name) return static_cast<int>(i);
  }
  return -1;
}
bool Result::isNull(size_t row, size_t col) const { return indexed(r_, row, col).isNull(row, col); }
std::string_view Result::text(size_t row, size_t col) const {
  return indexed(r_, row, col).text(row, col);
}
std::optional<std::string> Result::value(size_t row, size_t col) const {
  if (isNull(row, col)) return std::nullopt;
  return std::string(text(row, col));
}
// The typed reads below look at the text first: only an empty text can be
// NULL, and asking libpq costs more than the read itself.
int64_t Result::getInt(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into an integer");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) {
    throw Error("cannot scan \"" + std::string(t) + "\" into an integer");
  }
  return v;
}
double Result::getDouble(size_t row, size_t col) const {
  std::string t(text(row, col));
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into a number");
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') throw Error("cannot scan \"" + t + "\" into a number");
  return v;
}
bool Result::getBool(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into a boolean");
  return t == "t" || t == "true";
}
std::vector<int64_t> Result::getIntArray(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) return {};
  return parseIntArray(t);
}
std::vector<std::string> Result::getTextArray(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) return {};
  return parseTextArray(t);
}

// ---- handle ----

void Open() {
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

void Close() { pool.close(); }

size_t poolSize() { return pool.size(); }

std::map<std::string, uint64_t> errorCounts() {
  auto& t = errorTally();
  std::lock_guard lock(t.mu);
  return t.byClass;
}

std::expected<Result, Error> attempt(std::string_view sql, const Params& params) {
  return autocommit(sql, bindParams(params));
}

std::expected<Result, std::string> tryExec(std::string_view sql, const Params& params) {
  return messageOnly(attempt(sql, params));
}

Result exec(std::string_view sql, const Params& params) { return orStop(attempt(sql, params)); }

Result execWithNames(std::string_view sql, const NamedValues& values) {
  std::string text;
  Bound b = bindNamed(sql, values, text);
  return orStop(autocommit(text, b));
}

// ---- transactions ----

// The connection and the BEGIN come with the first statement: a
// transaction that runs none sends nothing.
struct Tx::Impl {
  std::optional<Lease> lease;
  std::unique_ptr<pqxx::work> work;

  pqxx::work& begin() {
    if (work) return *work;
    if (!lease) lease.emplace();
    work = orStop(translated(&*lease, [&] { return std::make_unique<pqxx::work>(**lease); }));
    return *work;
  }
  std::expected<Result, Error> run(std::string_view sql, const Bound& b) {
    auto& w = begin();
    return db::run(w, sql, b, &*lease);
  }
};

Tx::Tx() : impl_(std::make_unique<Impl>()) {}

Tx::~Tx() {
  try {
    impl_->work.reset();  // aborts unless committed
  } catch (...) {
    impl_->lease->markBroken();
  }
}

std::expected<Result, Error> Tx::attempt(std::string_view sql, const Params& params) {
  return impl_->run(sql, bindParams(params));
}

std::expected<Result, std::string> Tx::tryExec(std::string_view sql, const Params& params) {
  return messageOnly(attempt(sql, params));
}

Result Tx::exec(std::string_view sql, const Params& params) { return orStop(attempt(sql, params)); }

std::expected<Result, std::string> Tx::tryExecWithNames(std::string_view sql,
                                                        const NamedValues& values) {
  std::string text;
  Bound b = bindNamed(sql, values, text);
  return messageOnly(impl_->run(text, b));
}

Result Tx::execWithNames(std::string_view sql, const NamedValues& values) {
  std::string text;
  Bound b = bindNamed(sql, values, text);
  return orStop(impl_->run(text, b));
}

void Tx::commit() {
  if (!impl_->work) return;  // nothing was sent, so nothing to commit
  orStop(translated(&*impl_->lease, [&] { impl_->work->commit(); }));
}

// ---- named parameters ----

namespace {
bool isNameChar(unsigned char c) {
  // Letters and "_"; bytes of multi-byte UTF-8 sequences count as letters so
  // that non-ASCII column names work as placeholder names.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
}  // namespace

std::string bindNames(std::string_view sql, const NamedValues& values,
                      std::vector<std::optional<std::string>>& out) {
  std::string result;
  std::map<std::string, size_t, std::less<>> assigned;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Copy a quoted literal or identifier whole; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, sql.size());
      result.append(sql.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      result.append("::");
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && isNameChar(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      while (j < sql.size() && isNameChar(static_cast<unsigned char>(sql[j]))) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      auto it = assigned.find(name);
      size_t n;
      if (it == assigned.end()) {
        auto v = values.find(name);
        out.push_back(v == values.end() ? std::nullopt : v->second);
        n = out.size();
        assigned.emplace(name, n);
      } else {
        n = it->second;
      }
      result += "$" + std::to_string(n);
      i = j;
      continue;
    }
    result += c;
    ++i;
  }
  return result;
}

// ---- arrays ----

std::string formatIntArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

std::string formatTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::vector<std::string> parseTextArray(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw Error("cannot read array \"" + std::string(text) + "\"");
  }
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  while (i <= body.size()) {
    std::string item;
    if (i < body.size() && body[i] == '"') {
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item += body[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') item += body[i++];
      if (item == "NULL") item.clear();
    }
    out.push_back(std::move(item));
    if (i >= body.size()) break;
    ++i;  // comma
  }
  return out;
}

std::vector<int64_t> parseIntArray(std::string_view text) {
  std::vector<int64_t> out;
  for (auto& item : parseTextArray(text)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || p != item.data() + item.size()) {
      throw Error("cannot read integer array \"" + std::string(text) + "\"");
    }
    out.push_back(v);
  }
  return out;
}

uint64_t statementCount() { return statements.load(std::memory_order_relaxed); }

}  // namespace dbsheet::db
