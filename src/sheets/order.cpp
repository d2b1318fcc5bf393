// A LEFT JOIN result row is one row of the base table combined with at most
// one row of each joined table (or none: NULLs). The keys of all the tables
// together are therefore unique per result row, NULLs included (ORDER BY
// sorts NULLs together, and a base row has at most one NULL-extended match
// per join), which makes the order total: LIMIT/OFFSET pages neither repeat
// nor skip rows between loads, as long as the data does not change.

#include "sheets/order.h"

#include <algorithm>

#include "db/catalog.h"
#include "db/db.h"
#include "sheets/instances.h"

namespace dbsheet {

namespace {

// The columns of the table's smallest unique index over plain NOT NULL
// columns (NULLs are never equal, so a nullable unique column can hold the
// same NULL twice), in index order; empty when it has none. Asked only for
// tables without a primary key.
std::vector<std::string> uniqueKey(int64_t oid) {
  auto r = db::exec(
      "SELECT a.attname::text FROM (SELECT i.indkey FROM pg_catalog.pg_index i "
      "WHERE i.indrelid = $1 AND i.indisunique AND i.indimmediate AND i.indisvalid "
      "AND i.indpred IS NULL AND i.indexprs IS NULL AND NOT EXISTS (SELECT 1 FROM "
      "pg_catalog.pg_attribute n WHERE n.attrelid = i.indrelid AND n.attnum = ANY(i.indkey) "
      "AND NOT n.attnotnull) ORDER BY i.indnkeyatts, i.indexrelid LIMIT 1) k "
      "CROSS JOIN LATERAL unnest(k.indkey::int2[]) WITH ORDINALITY AS u(attnum, n) "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = $1 AND a.attnum = u.attnum ORDER BY u.n",
      {oid});
  std::vector<std::string> out;
  for (size_t row = 0; row < r.size(); ++row) out.emplace_back(r.text(row, 0));
  return out;
}

// Built-in types PostgreSQL has no default order for (no btree operator
// class): ORDER BY such a column fails the whole statement ("could not
// identify an ordering operator for type json"). A sort on one orders its
// values by their text instead, as a spreadsheet sorts whatever a column
// holds.
bool orderedByText(std::string_view dataType) {
  return sql::kindOfType(dataType) == sql::ValueKind::kTextForm;
}

}  // namespace

std::expected<SheetOrder, std::string> sheetOrder(const Sheet& sheet,
                                                  const std::vector<std::vector<Column>>& cols) {
  SheetOrder order;
  const Pref none;
  for (size_t i = 0; i < sheet.tableNames.size() && i < cols.size(); ++i) {
    for (const auto& c : cols[i]) {
      std::string identifier = sheet.tableNames[i] + "." + c.name;
      auto it = sheet.prefsMap.find(identifier);
      const Pref& pref = it == sheet.prefsMap.end() ? none : it->second;
      if (!pref.sortOn) continue;
      // Blanks last whichever way, as spreadsheets sort them. A column that
      // cannot hold NULL keeps PostgreSQL's own DESC, which an index on it
      // serves backwards (NULLS LAST would need a sort of its own); a
      // joined table's columns are NULL where no row joins.
      const auto nulls = c.isNullable || i > 0 ? sql::Nulls::kLast : sql::Nulls::kDatabaseDefault;
      auto clause = orderedByText(c.dataType)
                        ? sql::makeTextOrderExpr(identifier, pref.ascending, nulls)
                        : sql::makeOrderExpr(identifier, pref.ascending, nulls);
      if (!clause) return std::unexpected(clause.error());
      order.clauses.push_back(std::move(*clause));
    }
  }
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    // An instance's columns are named by its alias; its keys are its table's.
    const std::string& name = sheet.tableNames[i];
    std::vector<Column> keys;
    auto table = TableMap::find(instanceTable(sheet, i));
    if (table) {
      for (auto& [_, c] : table->cols()) {
        if (c.isPrimaryKey) keys.push_back(c);
      }
    }
    std::sort(keys.begin(), keys.end(),
              [](const Column& a, const Column& b) { return a.index < b.index; });
    std::vector<std::string> parts;
    for (const auto& c : keys) parts.push_back(name + "." + c.name);
    if (parts.empty() && table) {
      for (const auto& c : uniqueKey(table->oid())) parts.push_back(name + "." + c);
    }
    if (parts.empty() && table && table->kind() == RelationKind::kView) {
      // A view's rows have no position of their own to break ties with.
      order.viewWithoutKey = true;
      continue;
    }
    if (parts.empty()) {
      // A partitioned table's ctids repeat across partitions; tableoid
      // tells them apart.
      parts = {name + ".tableoid", name + ".ctid"};
      order.byStorage = true;
    }
    for (const auto& part : parts) {
      auto clause = sql::makeOrderExpr(part, /*ascending=*/true);
      if (!clause) return std::unexpected(clause.error());
      order.clauses.push_back(std::move(*clause));
    }
  }
  return order;
}

}  // namespace dbsheet
