// The sign-in page (GET /signin): a form posting `role` and `password` to
// POST /signin. A plain page without htmx: it is shown before anything
// else may load.
#pragma once

#include <string>
#include <string_view>

namespace dbsheet::views {

// Appends the whole page. `role` refills the name field after a refusal;
// `message`, when not empty, shows above the form (id "signin-message").
// The password is never written back.
void signinPage(std::string& out, std::string_view role, std::string_view message);

}  // namespace dbsheet::views
