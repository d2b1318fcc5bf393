// What the database holds, for tests that must show a request changed
// nothing it should not have: every row of the example tables, the metadata
// tables and a canary table, as text, taken in one round trip.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace testing_support {

// Table name -> all its rows as text, sorted; "(tables)" -> every table of
// the non-system schemas, so a dropped or created table shows as well.
using Snapshot = std::map<std::string, std::string>;

inline const std::vector<std::string>& watchedTables() {
  static const std::vector<std::string> tables = {
      "test.customers",        "test.orders",        "test.products",
      "test.order_products",   "public.canary",      "gridmeta.sheets",
      "gridmeta.column_prefs", "gridmeta.sheetcols", "gridmeta.sheetcells"};
  return tables;
}

// A table nothing but an injected statement could change.
inline void createCanary() {
  column("CREATE TABLE IF NOT EXISTS public.canary (id INT PRIMARY KEY, note TEXT NOT NULL)");
  column(
      "INSERT INTO public.canary VALUES (1, 'alpha'), (2, 'beta'), (3, 'gamma') "
      "ON CONFLICT DO NOTHING");
}

inline Snapshot snapshot() {
  std::string sql =
      "SELECT (SELECT string_agg(schemaname || '.' || tablename, ',' ORDER BY 1) "
      "FROM pg_catalog.pg_tables WHERE schemaname NOT IN ('pg_catalog', "
      "'information_schema'))";
  for (auto& t : watchedTables()) {
    sql += ", (SELECT coalesce(string_agg(x::text, E'\\n' ORDER BY x::text), '') FROM " + t + " x)";
  }
  auto r = dbsheet::db::exec(sql);
  Snapshot s;
  s["(tables)"] = r.value(0, 0).value_or("");
  for (size_t i = 0; i < watchedTables().size(); ++i) {
    s[watchedTables()[i]] = r.value(0, i + 1).value_or("");
  }
  return s;
}

// Names of the entries that differ.
inline std::vector<std::string> changed(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (auto& [name, rows] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != rows) out.push_back(name);
  }
  return out;
}

// A value as it can be printed in a failure message: control and non-ASCII
// bytes escaped, long texts cut.
inline std::string printable(const std::string& s, size_t max = 80) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace testing_support
