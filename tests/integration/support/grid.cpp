#include "support/grid.h"

#include <algorithm>
#include <regex>

#include "db/db.h"
#include "support/harness.h"

namespace testing_support {

Rows gridRows(const std::string& body, std::string_view nullAs) {
  // A row start or a database cell, in document order: a cell belongs to
  // the last row begun, and a row without cells still counts.
  static const std::regex token(
      R"re(<tr class="body-row"|<td(?: class="(?:(is-null)|preview)")?><span>([^<]*)</span>)re");
  Rows out;
  for (std::sregex_iterator it(body.begin(), body.end(), token), last; it != last; ++it) {
    if ((*it)[0].str().starts_with("<tr")) {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().push_back((*it)[1].matched ? std::string(nullAs) : (*it)[2].str());
    }
  }
  return out;
}

Rows queryRows(const std::string& sql, std::string_view nullAs) {
  databaseURL();  // creates the test database on first use
  auto r = dbsheet::db::exec(sql);
  Rows out(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    for (size_t j = 0; j < r.columns(); ++j) {
      out[i].emplace_back(r.isNull(i, j) ? nullAs : r.text(i, j));
    }
  }
  return out;
}

Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace testing_support
