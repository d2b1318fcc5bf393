// Statements in autocommit mode and in transactions, each on a connection
// leased from the pool for its duration.
//
// A transaction sends BEGIN only with its first statement, so one that runs
// none (the join walk once every constraint is cached) costs no round trip
// at all. A refused statement rolls its transaction back at once, so its
// locks go before the caller has decided what to tell the user.

#include "db/db.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/log.h"
#include "db/pool.h"

namespace dbsheet::db {

namespace {

std::atomic<uint64_t> statements{0};
std::atomic<Acting> actingWay{Acting::kNone};

// The thread's ActAs (role empty: none) and how many OwnRole scopes are open.
thread_local Login actingAs;
thread_local int ownScopes = 0;

// Whom the thread's statements are for now: null for dbsheet's own role.
const Login* currentUser() { return ownScopes > 0 || actingAs.role.empty() ? nullptr : &actingAs; }

// The login a connection for `user` is made with: only the connect way has
// connections of the user's own.
const Login* connectionFor(const Login* user) {
  return actingWay.load() == Acting::kConnect ? user : nullptr;
}

// For the steps where a refusal ends the operation too.
template <typename T>
T orStop(std::expected<T, Error> r) {
  if (!r) throw std::move(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `f` on `lease`'s connection; a loss marks the lease broken on its
// way out.
template <typename F>
auto guarded(Lease& lease, F&& f) -> decltype(f(lease.conn())) {
  try {
    return f(lease.conn());
  } catch (const Error& e) {
    if (e.connectionLost()) lease.markBroken();
    throw;
  }
}

// Runs one statement on `lease`'s connection.
std::expected<Result, Error> run(Lease& lease, std::string_view sql, const Bound& b) {
  statements.fetch_add(1, std::memory_order_relaxed);
  const bool named = !b.ptrs.empty() && worthPreparing(sql);
  return guarded(lease, [&](Conn& c) { return c.run(sql, b, named); });
}

std::expected<Result, Error> inTransaction(std::string_view sql, const Bound& b);

std::expected<Result, Error> autocommit(std::string_view sql, const Bound& b) {
  // A user's statement runs in a transaction of its own, whose end clears
  // what the user's code may have set for the session (see Tx). SET ROLE is
  // set only inside one anyway (SET LOCAL): a session-wide one would stay
  // with a pooler's server connection for the next client.
  if (currentUser()) return inTransaction(sql, b);
  Lease lease;
  return run(lease, sql, b);
}

std::expected<Result, std::string> messageOnly(std::expected<Result, Error> r) {
  if (!r) return std::unexpected(std::string(r.error().what()));
  return std::move(*r);
}

// What a user's transaction leaves on its connection, sent with its COMMIT
// in one round trip: every setting back to the session's start (RESET ALL:
// search_path, timeouts, any GUC code of the user's, or of another user
// whose function they called, SET for the session), and the role back to
// the session's. In the set-role way that is dbsheet's own, whose
// search_path is pinned again. What a RESET cannot undo (a temporary table
// or function, a LISTEN, a cursor WITH HOLD, a statement PREPAREd, a
// session's advisory lock, a role set for the session that is still in
// effect) is asked of the session right after, and after a ROLLBACK too:
// one that holds any is closed rather than lent to the next request.
constexpr std::string_view kResetSession = "RESET ALL; RESET ROLE; ";
constexpr std::string_view kPinSearchPath = "SET search_path = pg_catalog, pg_temp; ";
std::string cleanSessionCheck(size_t prepared, bool pinned) {
  return std::string("; SELECT CURRENT_USER OPERATOR(pg_catalog.=) SESSION_USER") +
         (pinned ? " AND pg_catalog.current_setting('search_path') OPERATOR(pg_catalog.=) "
                   "'pg_catalog, pg_temp'"
                 : "") +
         " AND pg_catalog.pg_my_temp_schema() OPERATOR(pg_catalog.=) 0"
         " AND NOT EXISTS (SELECT FROM pg_catalog.pg_listening_channels() c"
         "   WHERE c OPERATOR(pg_catalog.<>) 'dbsheet_live')"
         " AND NOT EXISTS (SELECT FROM pg_catalog.pg_cursors)"
         " AND (SELECT pg_catalog.count(*) FROM pg_catalog.pg_prepared_statements) "
         "OPERATOR(pg_catalog.=) " +
         std::to_string(prepared) +
         " AND NOT EXISTS (SELECT FROM pg_catalog.pg_locks l WHERE l.locktype "
         "OPERATOR(pg_catalog.=) 'advisory' AND l.pid OPERATOR(pg_catalog.=) "
         "pg_catalog.pg_backend_pid())";
}

// The name of an unknown setting is the one way plain SQL has to fail a
// statement with words of its own: the commit of a transaction in which a
// user's code left another role in effect than the one it was begun with.
constexpr std::string_view kRoleChanged = "dbsheet: the role was changed by code the user ran";

}  // namespace

void setActing(Acting way) {
  actingWay.store(way);
  if (way != Acting::kNone) pinOwnSearchPath();
}

Acting acting() { return actingWay.load(); }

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

struct Tx::Impl {
  enum class State {
    kNotBegun,  // nothing sent yet, maybe no connection either
    kOpen,      // BEGIN sent
    kOver,      // committed, rolled back, or the connection was lost
  };
  // Whom the transaction acts for, fixed when it is made; empty role: our
  // own. The password goes once the connection is made.
  Login user = currentUser() ? *currentUser() : Login{};
  std::optional<Lease> lease;
  State state = State::kNotBegun;
  std::string role;  // kSetRole: the role in effect in the open transaction; empty: our own

  bool setRoleWay() const { return !user.role.empty() && actingWay.load() == Acting::kSetRole; }
  // Whether the transaction runs a user's statements (either way).
  bool forUser() const { return !user.role.empty() && actingWay.load() != Acting::kNone; }

  void begin() {
    if (state == State::kOpen) return;
    if (state == State::kOver) {
      throw std::logic_error("a statement in a transaction that is already over");
    }
    if (!lease) {
      lease.emplace(connectionFor(user.role.empty() ? nullptr : &user));
      user.password.clear();
    }
    // Over unless BEGIN goes through.
    state = State::kOver;
    const bool setRole = setRoleWay();
    auto begun = guarded(*lease, [&](Conn& c) {
      if (!setRole) return c.control("BEGIN");
      // One round trip: the role is part of beginning. The user's
      // statements see the search_path a session of theirs would start
      // with, not the one pinned for dbsheet's.
      std::string begin = "BEGIN; SET LOCAL ROLE " + c.quoteIdentifier(user.role) +
                          "; SET LOCAL search_path TO DEFAULT";
      return c.control(begin.c_str());
    });
    if (!begun) {
      // A role refused (no longer granted to ours) leaves the transaction
      // begun and aborted: it must not go back to the pool so.
      rollback();
      throw std::move(begun.error());
    }
    state = State::kOpen;
    role = setRole ? user.role : std::string();
  }
  // After a user's transaction in the set-role way: whether the session is
  // as clean as it was lent. A session that is not, or that cannot tell,
  // is closed on its way back.
  void keepOnlyIfClean(const std::expected<Result, Error>& checked) {
    if (!checked || checked->size() != 1 || checked->text(0, 0) != "t") {
      if (checked) logDebug("closing a connection whose session a user's code changed");
      lease->discard();
    }
  }
  // Sends ROLLBACK. A failure leaves the session in a state nobody knows:
  // the connection is not used again.
  void rollback() {
    state = State::kOver;
    try {
      if (!forUser()) {
        if (!lease->conn().control("ROLLBACK")) lease->markBroken();
        return;
      }
      // What a rollback does not undo: a statement prepared, an advisory
      // lock taken for the session.
      std::string sql = "ROLLBACK" + cleanSessionCheck(lease->conn().preparedCount(), setRoleWay());
      keepOnlyIfClean(lease->conn().run(sql, {}, /*named=*/false));
    } catch (const Error&) {
      lease->markBroken();
    }
  }
  // Sets the thread's current role for the transaction when an OwnRole
  // began or ended since its last statement (the set-role way only).
  void followRole() {
    if (!setRoleWay()) return;
    const std::string wanted = ownScopes > 0 ? std::string() : user.role;
    if (role == wanted) return;
    auto set = guarded(*lease, [&](Conn& c) {
      std::string sql = wanted.empty() ? "SET LOCAL ROLE NONE; SET LOCAL search_path = "
                                         "pg_catalog, pg_temp"
                                       : "SET LOCAL ROLE " + c.quoteIdentifier(wanted) +
                                             "; SET LOCAL search_path TO DEFAULT";
      return c.control(sql.c_str());
    });
    if (!set) {
      rollback();
      throw std::move(set.error());
    }
    role = wanted;
  }
  std::expected<Result, Error> run(std::string_view sql, const Bound& b) {
    if (ownScopes > 0 && !user.role.empty() && actingWay.load() == Acting::kConnect) {
      return runOwn(sql, b);
    }
    begin();
    try {
      followRole();
      auto r = db::run(*lease, sql, b);
      if (!r) rollback();
      return r;
    } catch (const Error&) {
      state = State::kOver;
      throw;
    }
  }
  // dbsheet's own statement inside a user's transaction, in the connect
  // way: on a connection of dbsheet's, in autocommit. A refusal ends the
  // user's transaction too, as a refusal inside it would.
  std::expected<Result, Error> runOwn(std::string_view sql, const Bound& b) {
    if (state == State::kOver) {
      throw std::logic_error("a statement in a transaction that is already over");
    }
    Lease own;
    auto r = db::run(own, sql, b);
    if (!r) {
      if (state == State::kOpen) {
        rollback();
      } else {
        state = State::kOver;
      }
    }
    return r;
  }
  void commit() {
    state = State::kOver;
    if (!forUser()) {
      orStop(guarded(*lease, [](Conn& c) { return c.control("COMMIT"); }));
      return;
    }
    const bool setRole = setRoleWay();
    auto done = guarded(*lease, [&](Conn& c) {
      std::string sql;
      if (setRole) {
        const std::string expected =
            role.empty() ? std::string("SESSION_USER") : c.quoteLiteral(role);
        sql = "SELECT CASE WHEN CURRENT_USER OPERATOR(pg_catalog.=) " + expected +
              " THEN '' ELSE pg_catalog.current_setting(" + c.quoteLiteral(kRoleChanged) +
              ") END; ";
      }
      sql += kResetSession;
      if (setRole) sql += kPinSearchPath;
      sql += "COMMIT";
      sql += cleanSessionCheck(c.preparedCount(), setRole);
      return c.run(sql, {}, /*named=*/false);
    });
    if (done) return keepOnlyIfClean(done);
    // Nothing after the failing statement ran: a transaction still open
    // (the role check failed) is rolled back, which undoes the user's
    // settings with it; one whose COMMIT failed is over already.
    rollback();
    if (std::string_view(done.error().what()).find(kRoleChanged) != std::string_view::npos) {
      throw Error(
          "not saved: code the statement ran (a view, a function or a trigger) changed "
          "the role it ran as, so the transaction was rolled back");
    }
    throw std::move(done.error());
  }
};

Tx::Tx() : impl_(std::make_unique<Impl>()) {}

Tx::~Tx() {
  if (impl_->state == Impl::State::kOpen) impl_->rollback();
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
  switch (impl_->state) {
    case Impl::State::kNotBegun:
      return;  // nothing was sent, so nothing to commit
    case Impl::State::kOver:
      throw std::logic_error("commit of a transaction that is already over");
    case Impl::State::kOpen:
      break;
  }
  try {
    impl_->commit();
  } catch (const Error& e) {
    if (!e.connectionLost()) throw;
    throw Error(Error::Lost{}, std::string(e.what()) +
                                   " (while committing: whether the transaction took effect is "
                                   "unknown)");
  }
}

namespace {

std::expected<Result, Error> inTransaction(std::string_view sql, const Bound& b) {
  Tx tx;
  auto r = tx.attemptBound(sql, b);
  if (r) tx.commit();
  return r;
}

}  // namespace

std::expected<Result, Error> Tx::attemptBound(std::string_view sql, const Bound& b) {
  return impl_->run(sql, b);
}

ActAs::ActAs(std::string role, std::string password) {
  actingAs = Login{std::move(role), std::move(password)};
}

ActAs::~ActAs() {
  // The password is the user's: not left in freed memory for longer than
  // the request needed it.
  std::fill(actingAs.password.begin(), actingAs.password.end(), '\0');
  actingAs = Login{};
}

const std::string& actingRole() {
  static const std::string none;
  return ownScopes > 0 ? none : actingAs.role;
}

OwnRole::OwnRole() { ++ownScopes; }

OwnRole::~OwnRole() { --ownScopes; }

std::string quoteIdentifier(std::string_view name) {
  Lease lease(connectionFor(currentUser()));
  return lease.conn().quoteIdentifier(name);
}

uint64_t statementCount() { return statements.load(std::memory_order_relaxed); }

}  // namespace dbsheet::db
