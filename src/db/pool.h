// The process-wide connection pool (opened by db::Open). Internal to db/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace dbsheet::db {

// Borrows a pooled connection (or a new one) for one scope and gives it
// back afterwards, unless it broke. Throws db::Error when the pool is not
// open or no connection can be made.
class Lease {
 public:
  // A connection of dbsheet's own role, or with `user`, one logged in as
  // that user (the connect way of acting, db.h); `user` is read only here.
  explicit Lease(const Login* user = nullptr);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn& conn() { return *c_; }
  // The connection was lost: it and every idle one are dropped (they were
  // most likely opened before the same server restart).
  void markBroken() { broken_ = true; }
  // The session holds state nobody may meet again (what a user's code
  // left in it): this connection is closed instead of going back, the
  // others stay.
  void discard() { discarded_ = true; }

 private:
  std::string role_;  // empty: dbsheet's own
  std::unique_ptr<Conn> c_;
  bool broken_ = false;
  bool discarded_ = false;
};

// Whether `sql` is run as a named statement: with
// DBSHEET_PREPARED_STATEMENTS=on, statements on the metadata schema.
bool worthPreparing(std::string_view sql);

// Connects as `user` now unless an idle connection of that role is at
// hand, so that a refusal is met where it can be answered. The new
// connection goes into the pool. Throws as Lease does.
void ensureConnection(const Login& user);

// From now on a new connection of dbsheet's own role starts with its
// search_path pinned to pg_catalog, pg_temp (see the definition). Set
// before the pool opens, once users act through it.
void pinOwnSearchPath();

// Makes `c`, a connection logged in as `role` (a sign-in's), one of the
// pool's idle connections, after checking whose session it is.
void adoptConnection(const std::string& role, std::unique_ptr<Conn> c);

}  // namespace dbsheet::db
