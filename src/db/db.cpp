// Statements in autocommit mode and in transactions, each on a connection
// leased from the pool for its duration.
//
// A transaction sends BEGIN only with its first statement, so one that runs
// none (the join walk once every constraint is cached) costs no round trip
// at all. A refused statement rolls its transaction back at once, so its
// locks go before the caller has decided what to tell the user.

#include "db/db.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include "db/pool.h"

namespace dbsheet::db {

namespace {

std::atomic<uint64_t> statements{0};

thread_local std::string acting;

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
  // A role is set only inside a transaction (SET LOCAL): a session-wide SET
  // ROLE would stay with a pooler's server connection for the next client.
  if (!acting.empty()) return inTransaction(sql, b);
  Lease lease;
  return run(lease, sql, b);
}

std::expected<Result, std::string> messageOnly(std::expected<Result, Error> r) {
  if (!r) return std::unexpected(std::string(r.error().what()));
  return std::move(*r);
}

}  // namespace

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
  std::optional<Lease> lease;
  State state = State::kNotBegun;
  std::string role;  // the role in effect in the open transaction; empty: our own

  void begin() {
    if (state == State::kOpen) return;
    if (state == State::kOver) {
      throw std::logic_error("a statement in a transaction that is already over");
    }
    if (!lease) lease.emplace();
    // Over unless BEGIN goes through.
    state = State::kOver;
    auto begun = guarded(*lease, [](Conn& c) {
      if (acting.empty()) return c.control("BEGIN");
      // One round trip: the role is part of beginning.
      std::string begin = "BEGIN; SET LOCAL ROLE " + c.quoteIdentifier(acting);
      return c.control(begin.c_str());
    });
    if (!begun) {
      // A role refused (no longer granted to ours) leaves the transaction
      // begun and aborted: it must not go back to the pool so.
      rollback();
      throw std::move(begun.error());
    }
    state = State::kOpen;
    role = acting;
  }
  // Sends ROLLBACK. A failure leaves the session in a state nobody knows:
  // the connection is not used again.
  void rollback() {
    state = State::kOver;
    try {
      if (!lease->conn().control("ROLLBACK")) lease->markBroken();
    } catch (const Error&) {
      lease->markBroken();
    }
  }
  // Sets the thread's current role for the transaction when an OwnRole
  // began or ended since its last statement.
  void followRole() {
    if (role == acting) return;
    auto set = guarded(*lease, [](Conn& c) {
      std::string sql = "SET LOCAL ROLE " + (acting.empty() ? "NONE" : c.quoteIdentifier(acting));
      return c.control(sql.c_str());
    });
    if (!set) {
      rollback();
      throw std::move(set.error());
    }
    role = acting;
  }
  std::expected<Result, Error> run(std::string_view sql, const Bound& b) {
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
  impl_->state = Impl::State::kOver;
  try {
    orStop(guarded(*impl_->lease, [](Conn& c) { return c.control("COMMIT"); }));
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

ActAs::ActAs(std::string role) { acting = std::move(role); }

ActAs::~ActAs() { acting.clear(); }

const std::string& actingRole() { return acting; }

OwnRole::OwnRole() : saved_(std::exchange(acting, std::string())) {}

OwnRole::~OwnRole() { acting = std::move(saved_); }

std::string quoteIdentifier(std::string_view name) {
  Lease lease;
  return lease.conn().quoteIdentifier(name);
}

uint64_t statementCount() { return statements.load(std::memory_order_relaxed); }

}  // namespace dbsheet::db
