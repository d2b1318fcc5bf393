// Tables are matched by their full names as the catalog spells them
// ("schema.table", unquoted), so nothing is parsed or quoted here; columns
// by attribute number, so one dropped meanwhile reads as NULL (left as it
// was) rather than failing the grid.

#include "sheets/privileges.h"

#include "db/db.h"

namespace dbsheet {

namespace {

constexpr std::string_view kRelations =
    "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace";

}  // namespace

void markUnwritable(const Sheet& sheet, std::vector<std::vector<Column>>& cols) {
  if (db::actingRole().empty()) return;
  std::vector<std::string> tables, names;
  std::vector<std::pair<size_t, size_t>> at;  // (position, column) of each entry
  for (size_t i = 0; i < cols.size() && i < sheet.instances.size(); ++i) {
    for (size_t k = 0; k < cols[i].size(); ++k) {
      // A key cell is never edited in place, and it carries the row's key
      // for the writes of the other cells.
      if (!cols[i][k].readOnly.empty() || cols[i][k].isPrimaryKey) continue;
      tables.push_back(sheet.instances[i].table);
      names.push_back(cols[i][k].name);
      at.emplace_back(i, k);
    }
  }
  if (at.empty()) return;
  auto r = db::exec(
      "SELECT has_column_privilege(c.oid, a.attnum, 'UPDATE') "
      "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS u(tab, col, n) "
      "LEFT JOIN (" +
          std::string(kRelations) +
          ") ON s.nspname || '.' || c.relname = u.tab "
          "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attname = u.col "
          "AND NOT a.attisdropped ORDER BY u.n",
      {tables, names});
  for (size_t j = 0; j < r.size() && j < at.size(); ++j) {
    if (r.value(j, 0) == "f") {
      cols[at[j].first][at[j].second].readOnly = std::string(kNoUpdatePrivilege);
    }
  }
}

void dropUnreadable(const Sheet& sheet, std::vector<std::vector<Column>>& cols, db::Tx* tx) {
  if (db::actingRole().empty()) return;
  std::vector<std::string> tables, names;
  for (size_t i = 0; i < cols.size() && i < sheet.instances.size(); ++i) {
    for (const auto& c : cols[i]) {
      tables.push_back(sheet.instances[i].table);
      names.push_back(c.name);
    }
  }
  if (names.empty()) return;
  // A column dropped meanwhile stays: the load then says what happened.
  const std::string sql =
      "SELECT a.attnum IS NULL OR pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT') "
      "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS u(tab, col, n) "
      "LEFT JOIN (" +
      std::string(kRelations) +
      ") ON s.nspname || '.' || c.relname = u.tab "
      "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attname = u.col "
      "AND NOT a.attisdropped ORDER BY u.n";
  const db::Params params = {tables, names};
  auto r = tx ? tx->exec(sql, params) : db::exec(sql, params);
  size_t j = 0;
  for (size_t i = 0; i < cols.size() && i < sheet.instances.size(); ++i) {
    std::vector<Column> kept;
    kept.reserve(cols[i].size());
    for (auto& c : cols[i]) {
      if (j >= r.size() || r.value(j, 0) != "f") kept.push_back(std::move(c));
      ++j;
    }
    cols[i] = std::move(kept);
  }
}

std::vector<std::string> readable(std::vector<std::string> fullNames) {
  if (db::actingRole().empty() || fullNames.empty()) return fullNames;
  auto r = db::exec("SELECT u.tab FROM unnest($1::text[]) WITH ORDINALITY AS u(tab, n) JOIN " +
                        std::string(kRelations) +
                        " ON s.nspname || '.' || c.relname = u.tab "
                        "WHERE has_schema_privilege(s.oid, 'USAGE') "
                        "AND has_any_column_privilege(c.oid, 'SELECT') ORDER BY u.n",
                    {fullNames});
  std::vector<std::string> out;
  out.reserve(r.size());
  for (size_t j = 0; j < r.size(); ++j) out.push_back(r.value(j, 0).value_or(""));
  return out;
}

std::string mayNotChange(std::string_view table) {
  return "you may not change " + std::string(table);
}

}  // namespace dbsheet
