// A connection is libpq's PGconn, used by one thread at a time (the pool
// lends it out whole). Statements without parameters go through PQexec, so
// a text may hold several; with parameters through PQexecParams, whose
// unnamed statement is parsed and bound in the same round trip and so is
// safe behind any pooler, or PQprepare once and PQexecPrepared after.
//
// The server's notices (a DROP ... IF EXISTS that found nothing) are
// dropped: libpq would print them on standard error, between the log lines.

#include "db/connection.h"

#include <poll.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "db/db.h"
#include "db/result_data.h"
#include "db/secrets.h"

namespace dbsheet::db {

namespace {

// Metadata statements are a handful of fixed texts; the cap only bounds
// what an unexpected caller could make a connection hold.
constexpr size_t kMaxPrepared = 64;

// Failures by SQLSTATE class, for the metrics.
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

// The database's refusal: "ERROR:  msg\nLINE 1: ..." becomes
// "ERROR: msg (SQLSTATE 42P01)".
Error refusal(std::string msg, const std::string& sqlstate, Error::Subject subject = {}) {
  countError(sqlstate.size() >= 2 ? sqlstate.substr(0, 2) : "unknown");
  if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  if (msg.rfind("ERROR:  ", 0) == 0) msg = "ERROR: " + msg.substr(8);
  if (!sqlstate.empty()) msg += " (SQLSTATE " + sqlstate + ")";
  return Error(msg, sqlstate, std::move(subject));
}

std::string errorField(const PGresult* r, int field) {
  const char* v = PQresultErrorField(r, field);
  return v ? v : "";
}

Error lost(const std::string& why) {
  countError("lost");
  return Error(Error::Lost{}, "database connection lost: " + firstLine(why));
}

void ignoreNotice(void*, const char*) {}

}  // namespace

std::string firstLine(std::string msg) {
  if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

std::map<std::string, uint64_t> errorCounts() {
  auto& t = errorTally();
  std::lock_guard lock(t.mu);
  return t.byClass;
}

namespace {

// Named, so that an operator sees whose sessions they are, and so that the
// live trigger (sheets/live_trigger.h) knows dbsheet's own statements,
// which dbsheet announces itself. A name in the connection string wins.
PGconn* connectNamed(const std::string& conninfo) {
  // Given as a dbname to expand, a string that is neither a URI nor
  // key=value pairs would be taken for a database's name: such a string
  // fails as itself, with libpq's reason.
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (!parsed) {
    PQfreemem(error);
    return PQconnectdb(conninfo.c_str());
  }
  PQconninfoFree(parsed);
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "dbsheet", nullptr};
  return PQconnectdbParams(keys, values, /*expand_dbname=*/1);
}

// The keywords of `conninfo` as libpq parses them, with user and password
// replaced: PQconnectdbParams without expanding the database name, so that
// neither value can smuggle in a setting of its own. passfile names no
// file, so a ~/.pgpass of dbsheet's OS user cannot answer for the role (a
// file that is not there is passed over in silence; /dev/null is warned
// about on standard error whenever a password is wanted and none given).
PGconn* connectAs(const std::string& conninfo, const Login& login) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (error) PQfreemem(error);
  std::vector<std::string> keys, values;
  if (parsed) {
    for (auto* o = parsed; o->keyword; ++o) {
      std::string_view k(o->keyword);
      if (!o->val || k == "user" || k == "password" || k == "passfile") continue;
      keys.emplace_back(o->keyword);
      values.emplace_back(o->val);
    }
    PQconninfoFree(parsed);
  }
  keys.emplace_back("user");
  values.emplace_back(login.role);
  if (!login.password.empty()) {
    keys.emplace_back("password");
    values.emplace_back(login.password);
  }
  keys.emplace_back("passfile");
  values.emplace_back("/nonexistent/dbsheet-uses-no-password-file");
  keys.emplace_back("fallback_application_name");
  values.emplace_back("dbsheet");
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  return PQconnectdbParams(k.data(), v.data(), /*expand_dbname=*/0);
}

// libpq has no code for why connecting failed: a refusal of the role comes
// after the server asked for a password, or says so in its words. A server
// out of connection slots, or starting or stopping, says so after the
// password was taken: that is no refusal of the role, and must not read
// as one (nor count against the one signing in).
bool refusedLogin(PGconn* c) {
  const std::string why = PQerrorMessage(c);
  for (const char* words : {"too many clients", "remaining connection slots",
                            "too many connections", "the database system is"}) {
    if (why.find(words) != std::string::npos) return false;
  }
  if (PQconnectionUsedPassword(c) || PQconnectionNeedsPassword(c)) return true;
  for (const char* words : {"authentication failed", "does not exist", "no pg_hba.conf entry",
                            "expired", "not permitted to log in"}) {
    if (why.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Conn::Conn(const std::string& conninfo) : c_(connectNamed(conninfo)) {
  if (!c_) throw std::bad_alloc();
  if (PQstatus(c_) != CONNECTION_OK) {
    std::string why = PQerrorMessage(c_);
    PQfinish(c_);
    countError("lost");
    // Not through lost(): this message may quote the connection string.
    throw Error(Error::Lost{}, redact(firstLine(std::move(why)), conninfo));
  }
  PQsetNoticeProcessor(c_, ignoreNotice, nullptr);
}

Conn::Conn(const std::string& conninfo, const Login& login) : c_(connectAs(conninfo, login)) {
  if (!c_) throw std::bad_alloc();
  if (PQstatus(c_) != CONNECTION_OK) {
    const bool refused = refusedLogin(c_);
    std::string why = redact(firstLine(PQerrorMessage(c_)), conninfo);
    PQfinish(c_);
    countError("lost");
    if (refused) throw Error(Error::LoginRefused{}, "database login refused: " + why);
    throw Error(Error::Lost{}, why);
  }
  PQsetNoticeProcessor(c_, ignoreNotice, nullptr);
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::ok() const { return PQstatus(c_) == CONNECTION_OK; }

bool Conn::usedPassword() const { return PQconnectionUsedPassword(c_) != 0; }

// An idle connection has nothing to read unless the server ended it (the
// backend's last message, or end of file). Checking costs no round trip;
// otherwise the next statement would find out, and fail its request.
bool Conn::closedByServer() const {
  int fd = PQsocket(c_);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::expected<Result, Error> Conn::take(PGresult* r) {
  if (PQstatus(c_) != CONNECTION_OK) {
    std::string why = r ? PQresultErrorMessage(r) : "";
    if (why.empty()) why = PQerrorMessage(c_);
    PQclear(r);
    throw lost(why);
  }
  if (!r) throw Error(firstLine(PQerrorMessage(c_)));
  // A pooled connection listens for nothing, but behind a transaction
  // pooler its server session may be one another client left listening
  // (a LISTEN outlives the transaction there); libpq would keep every
  // notification such a session hears until asked.
  while (PGnotify* note = PQnotifies(c_)) PQfreemem(note);
  switch (PQresultStatus(r)) {
    case PGRES_EMPTY_QUERY:
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return Result(std::make_shared<const Result::Data>(r));
    default:
      break;
  }
  std::string sqlstate = errorField(r, PG_DIAG_SQLSTATE);
  std::string msg = PQresultErrorMessage(r);
  Error::Subject subject{errorField(r, PG_DIAG_COLUMN_NAME),
                         errorField(r, PG_DIAG_CONSTRAINT_NAME)};
  PQclear(r);
  // The server says the connection failed: treated as a loss, since what
  // the session still holds is unknown.
  if (sqlstate.starts_with("08")) throw lost(msg);
  return std::unexpected(refusal(std::move(msg), sqlstate, std::move(subject)));
}

std::expected<const std::string*, Error> Conn::preparedName(std::string_view sql) {
  std::string text(sql);
  auto it = prepared_.find(text);
  if (it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared) return nullptr;
  std::string name = "dbsheet_" + std::to_string(prepared_.size());
  auto done = take(PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr));
  if (!done) return std::unexpected(std::move(done.error()));
  return &prepared_.emplace(std::move(text), std::move(name)).first->second;
}

std::expected<Result, Error> Conn::run(std::string_view sql, const Bound& params, bool named) {
  if (params.ptrs.empty()) return take(PQexec(c_, std::string(sql).c_str()));
  const int n = static_cast<int>(params.ptrs.size());
  if (named) {
    auto name = preparedName(sql);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) {
      return take(PQexecPrepared(c_, (*name)->c_str(), n, params.ptrs.data(), nullptr, nullptr, 0));
    }
  }
  return take(PQexecParams(c_, std::string(sql).c_str(), n, nullptr, params.ptrs.data(), nullptr,
                           nullptr, 0));
}

std::expected<void, Error> Conn::control(const char* sql) {
  auto r = take(PQexec(c_, sql));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::string Conn::quoteLiteral(std::string_view text) {
  char* q = PQescapeLiteral(c_, text.data(), text.size());
  if (!q) throw Error(firstLine(PQerrorMessage(c_)));
  std::string out(q);
  PQfreemem(q);
  return out;
}

std::string Conn::quoteIdentifier(std::string_view name) {
  char* q = PQescapeIdentifier(c_, name.data(), name.size());
  if (!q) throw Error(firstLine(PQerrorMessage(c_)));
  std::string out(q);
  PQfreemem(q);
  return out;
}

}  // namespace dbsheet::db
