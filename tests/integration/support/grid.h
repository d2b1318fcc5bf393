// A sheet's grid as the tests read it, and the rows a hand-written query
// says it should show, in one comparable form. The grid's markup is parsed
// here only, so a change of markup is mended in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Rows = std::vector<std::vector<std::string>>;

// The database cells of each body row of a grid answer (extra columns
// left out), as the page shows them, HTML-escaped; a NULL cell as `nullAs`.
Rows gridRows(const std::string& body, std::string_view nullAs = "");

// The rows of `sql` in PostgreSQL's text form; a NULL value as `nullAs`.
// Cast columns to text in `sql` (`x::text`) where a cast reads otherwise
// (booleans, character(n)), as the grid shows them cast.
Rows queryRows(const std::string& sql, std::string_view nullAs = "");

// For rows whose order the comparison leaves open.
Rows sorted(Rows rows);

}  // namespace testing_support
