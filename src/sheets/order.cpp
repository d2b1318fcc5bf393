// A LEFT JOIN result row is one row of the base table combined with at most
// one row of each joined table (or none: NULLs). The keys of all the tables
// together are therefore unique per result row, NULLs included (ORDER BY
// sorts NULLs together, and a base row has at most one NULL-extended match
// per join), which makes the order total: LIMIT/OFFSET pages neither repeat
// nor skip rows between loads, as long as the data does not change.

#include "sheets/order.h"

#include <algorithm>

#include "db/catalog.h"

namespace dbsheet {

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
      auto clause = sql::MakeOrderExpr(identifier, pref.ascending);
      if (!clause) return std::unexpected(clause.error());
      order.clauses.push_back(std::move(*clause));
    }
  }
  for (const std::string& name : sheet.tableNames) {
    std::vector<Column> keys;
    if (auto table = TableMap::find(name)) {
      for (auto& [_, c] : table->Cols()) {
        if (c.isPrimaryKey) keys.push_back(c);
      }
    }
    std::sort(keys.begin(), keys.end(),
              [](const Column& a, const Column& b) { return a.index < b.index; });
    std::vector<std::string> parts;
    for (const auto& c : keys) parts.push_back(name + "." + c.name);
    if (parts.empty()) {
      // A partitioned table's ctids repeat across partitions; tableoid
      // tells them apart.
      parts = {name + ".tableoid", name + ".ctid"};
      order.byStorage = true;
    }
    for (const auto& part : parts) {
      auto clause = sql::MakeOrderExpr(part, /*ascending=*/true);
      if (!clause) return std::unexpected(clause.error());
      order.clauses.push_back(std::move(*clause));
    }
  }
  return order;
}

}  // namespace dbsheet
