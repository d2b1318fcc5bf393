// Database access: one connection pool for the process over libpq.
//
// Statements take positional parameters ("$1", "$2", ...) or named ones
// (":name", translated here to positional ones; values are never spliced
// into the text). Results come back in text form. Two ways to fail:
//   - the plain functions throw db::Error (a stop: the request fails, or
//     start-up ends);
//   - attempt returns the database's refusal of a statement as a db::Error
//     value (classified by SQLSTATE); the try* functions return its message.
// A lost connection is a stop for both: it is thrown.
// Only db/ knows about libpq; this header and the ones it includes do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "db/arrays.h"
#include "db/error.h"
#include "db/params.h"
#include "db/result.h"

namespace dbsheet::db {

// Opens the process-wide pool for DATABASE_URL and checks that a connection
// can be made. Throws db::Error with a message that never holds the URL.
// Settings, read here from the environment (a bad value throws db::Error
// naming the setting, before anything is opened):
//   DBSHEET_PREPARED_STATEMENTS  "on" prepares the metadata statements once
//       per connection; "off" (the default) sends every statement unnamed,
//       as a transaction-mode pooler requires.
//   DBSHEET_POOL_SIZE  connections kept idle, and requests whose handlers
//       run at once (see poolSize); 1 to 1000, default 16.
//   DBSHEET_CONNECT_TIMEOUT  seconds libpq waits for a connection to be
//       made (its connect_timeout; 0 waits for ever); default 5. A
//       connect_timeout in DATABASE_URL wins.
//   DBSHEET_POOL_IDLE_SECONDS  an idle connection is closed after this many
//       seconds (0: none is kept); default 60.
// Opening again closes what was open and reads the settings again.
void openPool();
void closePool();
// DBSHEET_POOL_SIZE as read by the last Open.
size_t poolSize();
// Failures since start by SQLSTATE class (its first two characters: "23"
// integrity violations, "40" rollbacks, ...); connections lost or not made
// count as "lost".
std::map<std::string, uint64_t> errorCounts();

// Runs a statement on a pooled connection in autocommit mode.
Result exec(std::string_view sql, const Params& params = {});
std::expected<Result, Error> attempt(std::string_view sql, const Params& params = {});
// attempt with the error's message.
std::expected<Result, std::string> tryExec(std::string_view sql, const Params& params = {});
// A text without parameters may hold several statements separated by ";".
inline void execOrStop(std::string_view sql, const Params& params = {}) { exec(sql, params); }

// Statements with ":name" placeholders.
Result execWithNames(std::string_view sql, const NamedValues& values);

// A transaction on one pooled connection. Rolled back when destroyed
// without commit(), so an operation that stops leaves nothing half-done.
class Tx {
 public:
  Tx();
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result exec(std::string_view sql, const Params& params = {});
  // After a refusal the transaction is rolled back at once: only dropping
  // it is left (another statement, or commit, is a programmer error and
  // throws std::logic_error).
  std::expected<Result, Error> attempt(std::string_view sql, const Params& params = {});
  // attempt with the parameters already bound.
  std::expected<Result, Error> attemptBound(std::string_view sql, const Bound& params);
  std::expected<Result, std::string> tryExec(std::string_view sql, const Params& params = {});
  Result execWithNames(std::string_view sql, const NamedValues& values);
  std::expected<Result, std::string> tryExecWithNames(std::string_view sql,
                                                      const NamedValues& values);
  // A refusal (a deferred constraint) is thrown like a loss; the
  // transaction is over either way.
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How the statements of an ActAs reach PostgreSQL as its role.
enum class Acting {
  kNone,  // nobody is acted for (the local mode): connections as they are
  // Each user's statements run on connections logged in as that user, so
  // PostgreSQL judges them as that user and no one else, code the user
  // wrote (views, functions, triggers) included.
  kConnect,
  // dbsheet's own connections, each transaction under SET LOCAL ROLE: code
  // the user wrote can RESET ROLE and SET ROLE to any role dbsheet's is a
  // member of. Its traces are cleared at every commit (see Tx) and a
  // connection that keeps any is closed, but within a statement it cannot
  // be stopped.
  kSetRole,
};
// Set once at start-up, before openPool. Any way but kNone also pins the
// search_path of dbsheet's own connections (pool.h).
void setActing(Acting acting);
Acting acting();

// The role the statements of this thread run as. While an ActAs lives,
// every transaction the thread begins acts as that role, and so does every
// autocommit statement, in a transaction of its own (kSetRole: each starts
// with SET LOCAL ROLE; kConnect: on a connection of the role's). Each ends
// by resetting what the user's code set for the session (Tx). A
// transaction keeps the role it was made with for its whole life, also
// when another thread goes on with it (an export's later fetches). Without
// one, statements run as the role of DATABASE_URL.
// `password`, for kConnect in the sign-in mode, logs the new connections
// in; it is kept only while the scope lives. In the proxy mode the role
// logs in without one (a user name map, db/signin.h).
// REQUIRES: with kSetRole, dbsheet's role is a member of `role`; ActAs
// scopes do not nest.
class ActAs {
 public:
  explicit ActAs(std::string role, std::string password = {});
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
};
// The role set by the thread's ActAs; empty without one, and inside OwnRole.
const std::string& actingRole();
// While one lives, the thread's statements run as dbsheet's own role again,
// also inside a transaction already begun as the user's: with kSetRole
// under SET LOCAL ROLE NONE and the pinned search_path (the user's role is
// set back before the next statement after); with kConnect on a
// connection of dbsheet's own, in autocommit, outside that transaction.
// For reads whose result is shared by all users, such as the catalog:
// information_schema shows each role only what it may use.
class OwnRole {
 public:
  OwnRole();
  ~OwnRole();
  OwnRole(const OwnRole&) = delete;
  OwnRole& operator=(const OwnRole&) = delete;
};

// `name` quoted as an SQL identifier by libpq (on a pooled connection).
std::string quoteIdentifier(std::string_view name);

// Counts statements sent since start (for tests of the statement budget).
uint64_t statementCount();

}  // namespace dbsheet::db
