// libpq quotes a malformed URI whole in its message, and a token it cannot
// percent-decode as written; neither may reach a log. The password is found
// by libpq's own parser (PQconninfoParse takes both the URI and the
// keyword/value form, with their quoting, escapes and percent-encoding), so
// it is hidden exactly as libpq would use it.
//
// A string libpq cannot parse has no password to find. libpq's message
// then names what it could not read: a keyword, or a token it could not
// percent-decode, quoted as written. That token may be the password (in
// the user information or a "password" parameter), so a quoted part of the
// string that holds a '%' is hidden too.

#include "db/secrets.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace dbsheet::db {

namespace {

std::vector<std::string> secretsOf(std::string_view conninfo, std::string_view msg) {
  std::vector<std::string> out;
  if (!conninfo.empty()) out.emplace_back(conninfo);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(std::string(conninfo).c_str(), &error), &PQconninfoFree);
  if (options) {
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
      if (o->val && *o->val && std::strcmp(o->keyword, "password") == 0) out.emplace_back(o->val);
    }
  } else {
    PQfreemem(error);
    for (size_t open = msg.find('"'); open != std::string_view::npos;) {
      const size_t close = msg.find('"', open + 1);
      if (close == std::string_view::npos) break;
      std::string_view quoted = msg.substr(open + 1, close - open - 1);
      if (quoted.find('%') != std::string_view::npos &&
          conninfo.find(quoted) != std::string_view::npos) {
        out.emplace_back(quoted);
      }
      open = msg.find('"', close + 1);
    }
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string redact(std::string msg, std::string_view conninfo) {
  for (const auto& secret : secretsOf(conninfo, msg)) {
    for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at)) {
      msg.replace(at, secret.size(), "xxxxx");
      at += 5;
    }
  }
  return msg;
}

}  // namespace dbsheet::db
