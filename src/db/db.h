// Database access: one connection pool for the process over libpqxx.
//
// Statements take positional parameters ("$1", "$2", ...) or named ones
// (":name", translated here to positional ones; values are never spliced
// into the text). Results come back in text form. Two ways to fail:
//   - the plain functions throw db::Error (a stop: the request fails, or
//     start-up ends);
//   - attempt returns the database's refusal of a statement as a db::Error
//     value (classified by SQLSTATE); the try* functions return its message.
// A lost connection is a stop for both: it is thrown.
// Only this file and db.cpp know about libpqxx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pqxx {
class result;
}

namespace dbsheet::db {

// A failed statement or connection. what() is the message: for a statement
// the database refused, "ERROR: msg (SQLSTATE xxxxx)"; for a lost
// connection, "database connection lost: ..."; else what went wrong.
class Error : public std::runtime_error {
 public:
  // The connection broke, or none could be made: no SQLSTATE, and the
  // outcome of a statement or commit in flight is unknown.
  struct Lost {};

  // `sqlstate` is the database's code when it refused a statement, else empty.
  explicit Error(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  Error(Lost, const std::string& message) : std::runtime_error(message), lost_(true) {}

  const std::string& sqlstate() const { return sqlstate_; }
  bool uniqueViolation() const { return sqlstate_ == "23505"; }
  bool foreignKeyViolation() const { return sqlstate_ == "23503"; }
  bool undefinedTable() const { return sqlstate_ == "42P01"; }
  bool undefinedColumn() const { return sqlstate_ == "42703"; }
  bool connectionLost() const { return lost_; }
  // Worth running the whole transaction again.
  bool serializationFailure() const { return sqlstate_ == "40001"; }
  bool deadlock() const { return sqlstate_ == "40P01"; }

 private:
  std::string sqlstate_;
  bool lost_ = false;
};

// Parameter values. Integer and text lists pass as PostgreSQL arrays.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string, bool, std::vector<int64_t>,
                           std::vector<std::string>>;
using Params = std::vector<Param>;
// Named values: an absent (nullopt) value binds NULL.
using NamedValues = std::map<std::string, std::optional<std::string>>;

// A query result, read in text form. Cheap to copy (shared).
class Result {
 public:
  Result() = default;
  explicit Result(const pqxx::result& r);

  size_t size() const;  // rows
  size_t columns() const;
  std::string columnName(size_t col) const;
  // The column's position by name, or -1.
  int columnIndex(std::string_view name) const;
  bool isNull(size_t row, size_t col) const;
  // The text of a field; empty for NULL. Valid while this Result lives.
  std::string_view text(size_t row, size_t col) const;
  std::optional<std::string> value(size_t row, size_t col) const;
  // Typed reads; NULL into a number or a bool throws db::Error.
  int64_t getInt(size_t row, size_t col) const;
  double getDouble(size_t row, size_t col) const;
  bool getBool(size_t row, size_t col) const;
  // Arrays in text form; NULL reads as an empty list.
  std::vector<int64_t> getIntArray(size_t row, size_t col) const;
  std::vector<std::string> getTextArray(size_t row, size_t col) const;

 private:
  std::shared_ptr<const pqxx::result> r_;
};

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
void Open();
void Close();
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
inline void ExecOrStop(std::string_view sql, const Params& params = {}) { exec(sql, params); }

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
  // After a refusal the transaction is aborted: only rolling back is left.
  std::expected<Result, Error> attempt(std::string_view sql, const Params& params = {});
  std::expected<Result, std::string> tryExec(std::string_view sql, const Params& params = {});
  Result execWithNames(std::string_view sql, const NamedValues& values);
  std::expected<Result, std::string> tryExecWithNames(std::string_view sql,
                                                      const NamedValues& values);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Translates ":name" placeholders (outside quotes, not "::") to "$n" and
// appends the bound values to `out` in order. Exposed for tests.
std::string bindNames(std::string_view sql, const NamedValues& values,
                      std::vector<std::optional<std::string>>& out);

// PostgreSQL array text forms.
std::string formatIntArray(const std::vector<int64_t>& values);
std::string formatTextArray(const std::vector<std::string>& values);
std::vector<int64_t> parseIntArray(std::string_view text);
std::vector<std::string> parseTextArray(std::string_view text);

// Counts statements sent since start (for tests of the statement budget).
uint64_t statementCount();

}  // namespace dbsheet::db
