/*
 * Writes the sign-in page front to back in one call that only appends to the caller's string. The
 * fixed markup goes in as it is, while both arguments pass through appendEscaped, so that a quote
 * or an angle bracket in them stays text.
 */
#include "views/signin.h"

#include "common/text.h"

namespace dbsheet::views {

void signinPage(std::string& out, std::string_view role, std::string_view message) {
  out +=
      "<!doctype html><html><head><title>Sign in - dbsheet</title>"
      "<link rel=\"stylesheet\" href=\"/static/vendor/bulma.min.css\"></head><body>"
      "<section class=\"section\"><div class=\"container\" style=\"max-width: 24rem\">"
      "<h1 class=\"title\">Sign in</h1>"
      "<p class=\"block\">With your PostgreSQL role and its password.</p>";
  if (!message.empty()) {
    out += "<p id=\"signin-message\" class=\"notification is-danger\">";
    appendEscaped(out, message);
    out += "</p>";
  }
  out +=
      "<form id=\"signin\" method=\"post\" action=\"/signin\">"
      "<div class=\"field\"><label class=\"label\" for=\"signin-role\">Role</label>"
      "<input class=\"input\" id=\"signin-role\" name=\"role\" autocomplete=\"username\" "
      "required value=\"";
  // The literal before this stops just after the opening quote of the value attribute and the next
  // one starts with the closing quote, so nothing but the role may be written between them.
  appendEscaped(out, role);
  out +=
      "\"></div>"
      "<div class=\"field\"><label class=\"label\" for=\"signin-password\">Password</label>"
      "<input class=\"input\" id=\"signin-password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></div>"
      "<button class=\"button is-primary\" type=\"submit\">Sign in</button>"
      "</form></div></section></body></html>";
}

}  // namespace dbsheet::views
