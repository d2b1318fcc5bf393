// Checking a role's password by letting PostgreSQL authenticate a
// connection as that role, so that its methods (SCRAM), pg_hba.conf and
// password expiry all apply. The connection is closed at once; the password
// is never kept, logged or put into a connection string.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

}  // namespace dbsheet::db
