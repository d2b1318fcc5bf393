// Checking a role's password by letting PostgreSQL authenticate a
// connection as that role, so that its methods (SCRAM), pg_hba.conf and
// password expiry all apply. The password is never logged or put into a
// connection string. In the connect way of acting (db.h) the connection,
// once checked, is kept in the pool for the role's first statements;
// otherwise it is closed at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/error.h"

namespace dbsheet::db {

enum class SigninFailure {
  kRefused,          // the server refused the role or its password (which: not said)
  kNoPasswordAsked,  // the server let the role in without a password (trust,
                     // peer): a password that was not checked proves nothing
  kUnreachable,      // the server could not be reached
};

// Connects to the host, port and database of DATABASE_URL (its other
// settings too, such as sslmode) as `role` with `password`.
// REQUIRES: `password` is not empty.
std::expected<void, SigninFailure> checkPassword(std::string_view role, std::string_view password);

// In the connect way: whether a connection as `role` can be had now, made
// (and pooled) when no idle one is at hand, with `password`, or without
// one in the proxy mode (a user name map of pg_hba.conf lets dbsheet's
// identity log in as the roles it lists). The error says why not
// (Error::loginRefused when the server refused the role).
std::expected<void, Error> ensureLogin(std::string_view role, std::string_view password = {});

}  // namespace dbsheet::db
