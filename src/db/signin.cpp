// The connection is made as any of a user's is (Conn with a Login): the
// keywords of DATABASE_URL as libpq parses them, user and password
// replaced, no password file.

#include "db/signin.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "db/db.h"
#include "db/pool.h"

namespace dbsheet::db {

std::expected<void, SigninFailure> checkPassword(std::string_view role, std::string_view password) {
  const char* url = std::getenv("DATABASE_URL");
  std::unique_ptr<Conn> c;
  try {
    c = std::make_unique<Conn>(url ? url : "", Login{std::string(role), std::string(password)});
  } catch (const Error& e) {
    return std::unexpected(e.loginRefused() ? SigninFailure::kRefused
                                            : SigninFailure::kUnreachable);
  }
  if (!c->usedPassword()) return std::unexpected(SigninFailure::kNoPasswordAsked);
  if (acting() == Acting::kConnect) {
    try {
      adoptConnection(std::string(role), std::move(c));
    } catch (const Error&) {
      // Whose session it is was not what was asked for: the first request
      // connects again, and fails there with the reason.
    }
  }
  return {};
}

std::expected<void, Error> ensureLogin(std::string_view role, std::string_view password) {
  try {
    ensureConnection(Login{std::string(role), std::string(password)});
  } catch (const Error& e) {
    return std::unexpected(e);
  }
  return {};
}

}  // namespace dbsheet::db
