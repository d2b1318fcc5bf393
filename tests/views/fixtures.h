// Small records for the view tests, built by free functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/catalog.h"
#include "sheets/sheet.h"

namespace dbsheet::views::testing {

inline Column col(std::string name, bool isPrimaryKey = false) {
  Column c;
  c.name = std::move(name);
  c.isPrimaryKey = isPrimaryKey;
  return c;
}

inline Cell val(std::string value) { return Cell{std::move(value), true}; }
inline Cell null() { return Cell{}; }

// A sheet whose base table is schema.table; no joins, rows or extra columns.
inline Sheet sheetOn(int64_t id, std::string name, std::string schema, std::string table) {
  Sheet s;
  s.id = id;
  s.name = std::move(name);
  s.table = std::make_shared<Table>(TableNames{schema, table}, 1000 + id);
  s.tableNames = {schema + "." + table};
  return s;
}

// Number of non-overlapping occurrences of `needle` in `hay`.
inline size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace dbsheet::views::testing
