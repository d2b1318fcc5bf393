// The keywords of DATABASE_URL are parsed by libpq, then user and password
// are replaced: the connection is made with PQconnectdbParams and
// expand_dbname off, so neither value can smuggle in a setting of its own.
// passfile points nowhere, so a ~/.pgpass of dbsheet's OS user cannot
// answer for the role.

#include "db/signin.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dbsheet::db {

std::expected<void, SigninFailure> checkPassword(std::string_view role, std::string_view password) {
  const char* url = std::getenv("DATABASE_URL");
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url ? url : "", &err);
  if (err) PQfreemem(err);
  std::vector<std::string> keys, values;
  if (parsed) {
    for (auto* o = parsed; o->keyword; ++o) {
      std::string_view k(o->keyword);
      if (!o->val || k == "user" || k == "password" || k == "passfile") continue;
      keys.emplace_back(o->keyword);
      values.emplace_back(o->val);
    }
    PQconninfoFree(parsed);
  }
  keys.emplace_back("user");
  values.emplace_back(role);
  keys.emplace_back("password");
  values.emplace_back(password);
  keys.emplace_back("passfile");
  values.emplace_back("/dev/null");
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* c = PQconnectdbParams(k.data(), v.data(), 0);
  std::expected<void, SigninFailure> out;
  if (!c) {
    out = std::unexpected(SigninFailure::kUnreachable);
  } else if (PQstatus(c) != CONNECTION_OK) {
    // libpq has no code for why connecting failed; a refusal of the role
    // or password comes after the server asked for one.
    out = std::unexpected(PQconnectionUsedPassword(c) || PQconnectionNeedsPassword(c)
                              ? SigninFailure::kRefused
                              : SigninFailure::kUnreachable);
    std::string why = PQerrorMessage(c);
    if (why.find("authentication failed") != std::string::npos ||
        why.find("does not exist") != std::string::npos ||
        why.find("no pg_hba.conf entry") != std::string::npos ||
        why.find("expired") != std::string::npos) {
      out = std::unexpected(SigninFailure::kRefused);
    }
  } else if (!PQconnectionUsedPassword(c)) {
    out = std::unexpected(SigninFailure::kNoPasswordAsked);
  }
  if (c) PQfinish(c);
  return out;
}

}  // namespace dbsheet::db
