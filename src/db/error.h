// db::Error: how the database layer fails. Included through db/db.h.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dbsheet::db {

// A failed statement or connection. what() is the message: for a statement
// the database refused, "ERROR: msg (SQLSTATE xxxxx)"; for a lost
// connection, "database connection lost: ..."; else what went wrong.
class Error : public std::runtime_error {
 public:
  // The connection broke, or none could be made: no SQLSTATE, and the
  // outcome of a statement or commit in flight is unknown.
  struct Lost {};
  // No connection could be made as a user because the server refused the
  // role: a wrong or changed password, pg_hba.conf, a user name map, a
  // role that may not log in or has expired. Also a loss (connectionLost).
  struct LoginRefused {};

  // What PostgreSQL names of what it refused, when it does (its error
  // fields): the column of a NOT NULL violation, the constraint of a key,
  // unique or check violation.
  struct Subject {
    std::string column;
    std::string constraint;
  };

  // `sqlstate` is the database's code when it refused a statement, else empty.
  explicit Error(const std::string& message, std::string sqlstate = {}, Subject subject = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), subject_(std::move(subject)) {}
  Error(Lost, const std::string& message) : std::runtime_error(message), lost_(true) {}
  Error(LoginRefused, const std::string& message)
      : std::runtime_error(message), lost_(true), refused_(true) {}

  const std::string& sqlstate() const { return sqlstate_; }
  const Subject& subject() const { return subject_; }
  bool uniqueViolation() const { return sqlstate_ == "23505"; }
  bool foreignKeyViolation() const { return sqlstate_ == "23503"; }
  bool undefinedTable() const { return sqlstate_ == "42P01"; }
  bool undefinedColumn() const { return sqlstate_ == "42703"; }
  bool connectionLost() const { return lost_; }
  bool loginRefused() const { return refused_; }
  // A privilege or row-level security policy refused the statement.
  bool insufficientPrivilege() const { return sqlstate_ == "42501"; }
  // Worth running the whole transaction again.
  bool serializationFailure() const { return sqlstate_ == "40001"; }
  bool deadlock() const { return sqlstate_ == "40P01"; }

 private:
  std::string sqlstate_;
  Subject subject_;
  bool lost_ = false;
  bool refused_ = false;
};

}  // namespace dbsheet::db
