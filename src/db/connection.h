// One connection to the server over libpq, and the one place where libpq's
// failures become db::Error values or exceptions. Internal to db/.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/error.h"
#include "db/params.h"
#include "db/result.h"

namespace dbsheet::db {

// Whom a connection logs in as when it is a user's own (db.h, ActAs).
struct Login {
  std::string role;
  std::string password;  // empty: none is sent
};

// Statements on a connection fail in three ways:
//   - the server refuses one: returned as an Error with its SQLSTATE;
//   - the connection breaks (or the server reports a connection failure,
//     SQLSTATE class 08): thrown as Error with connectionLost();
//   - anything else (libpq could not even build a result): thrown as Error.
// Every refusal and loss is counted for errorCounts().
class Conn {
 public:
  // Connects with `conninfo` (a URI or keyword/value string). Throws
  // Error(Lost) with libpq's reason, every secret of `conninfo` hidden.
  explicit Conn(const std::string& conninfo);
  // Connects as `login.role` with `conninfo`'s other settings (host, port,
  // database, sslmode, sslcert ...), sending `login.password` when it is
  // not empty and never a password of `conninfo` or of a password file.
  // Throws Error(LoginRefused) when the server refused the role (its
  // password, pg_hba.conf, a user name map, NOLOGIN, an expiry), else
  // Error(Lost) as above.
  Conn(const std::string& conninfo, const Login& login);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Still usable as far as libpq knows.
  bool ok() const;
  // Whether the server asked for the password when this connection was
  // made (a sign-in is worth nothing otherwise, see db/signin.h).
  bool usedPassword() const;
  // The server ended the session while it was idle (see the definition).
  bool closedByServer() const;

  // Runs `sql`. Without parameters it may hold several statements and the
  // last one's result comes back. With `named`, the text is prepared once
  // on this connection and executed by name from then on.
  std::expected<Result, Error> run(std::string_view sql, const Bound& params, bool named);
  // BEGIN, COMMIT, ROLLBACK: no result to read.
  std::expected<void, Error> control(const char* sql);
  // `name` as an SQL identifier, quoted by libpq for this connection's
  // encoding. Throws Error when libpq cannot (invalid text).
  std::string quoteIdentifier(std::string_view name);
  // `text` as an SQL string literal, quoted by libpq likewise.
  std::string quoteLiteral(std::string_view text);
  // Named statements prepared on this connection so far.
  size_t preparedCount() const { return prepared_.size(); }

 private:
  // Turns what libpq returned (taking ownership of `r`) into a Result, a
  // refusal, or a thrown loss.
  std::expected<Result, Error> take(PGresult* r);
  // The name `sql` is prepared under, preparing it first; null to run it
  // unnamed (the connection holds as many as it may).
  std::expected<const std::string*, Error> preparedName(std::string_view sql);

  PGconn* c_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> name
};

// libpq messages run over several lines; the first names host and reason,
// and a log line stays one line.
std::string firstLine(std::string msg);

}  // namespace dbsheet::db
