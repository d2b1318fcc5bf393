// A new row of a sheet spans its tables. The sheet's joins make a dependency
// graph (referenced table -> referencing table); a breadth-first topological
// sort of it gives an order in which every referenced row is written before
// the rows that point at it. Each INSERT returns the columns of its table
// that other tables of the sheet reference, and those values are carried
// into the referencing columns of the rows inserted after it. The whole new
// row is one transaction, committed only when every insert went through.
// (Edited cells are written by sheets/cell_write.h.)

#include "sheets/edit.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/log.h"
#include "common/show.h"
#include "common/text.h"
#include "db/catalog.h"
#include "db/db.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/privileges.h"
#include "sheets/refusal.h"
#include "sql/builder.h"

namespace dbsheet {

namespace {

// The words for a refusal that is no database's.
std::unexpected<RowRefusal> refused(std::string plain) {
  return std::unexpected(RowRefusal{std::move(plain), {}, {}});
}

// The columns of `table`'s constraint `name`, in key order.
std::vector<std::string> constraintColumns(const Table& table, const std::string& name) {
  auto r = db::exec(
      "SELECT a.attname::text FROM pg_catalog.pg_constraint c CROSS JOIN LATERAL "
      "unnest(c.conkey) WITH ORDINALITY AS k(attnum, n) JOIN pg_catalog.pg_attribute a ON "
      "a.attrelid = c.conrelid AND a.attnum = k.attnum WHERE c.conrelid = $1 AND c.conname = $2 "
      "ORDER BY k.n",
      {table.oid(), name});
  std::vector<std::string> out;
  for (size_t row = 0; row < r.size(); ++row) out.emplace_back(r.text(row, 0));
  return out;
}

// Of the values given, the one PostgreSQL would not read as its column's
// type (a class 22 refusal, which names no column when the value came as a
// parameter): each is cast alone, outside the failed transaction. A text
// too long for its column (22001) reads when cast, cut short.
std::optional<std::string> unreadableValue(const Table& table,
                                           const std::map<std::string, std::string>& values,
                                           std::string_view sqlstate) {
  // format_type writes each type as SQL names it, quoted where needed, with
  // its length or precision.
  auto types = db::exec(
      "SELECT attname::text, pg_catalog.format_type(atttypid, atttypmod) FROM "
      "pg_catalog.pg_attribute WHERE attrelid = $1 AND attnum > 0 AND NOT attisdropped",
      {table.oid()});
  std::map<std::string, std::string> typeOf;
  for (size_t row = 0; row < types.size(); ++row) {
    typeOf.emplace(types.text(row, 0), types.text(row, 1));
  }
  for (const auto& [column, value] : values) {
    auto type = typeOf.find(column);
    if (value.empty() || type == typeOf.end()) continue;
    auto probe = db::attempt(
        "SELECT char_length(CAST($1::text AS " + type->second + ")::text) < char_length($1)",
        {value});
    if (!probe) {
      if (probe.error().connectionLost()) throw probe.error();
      if (probe.error().sqlstate().starts_with("22")) return column;
      continue;
    }
    if (sqlstate == "22001" && probe->getBool(0, 0)) return column;
  }
  return std::nullopt;
}

// The database's refusal of the new row of instance `instance` (of `table`,
// values `values` as sent) in the words of a cell edit's refusal, naming
// the column PostgreSQL names, or the one of the constraint it names, or
// the value it could not read.
RowRefusal rowRefusal(const Table& table, const std::string& instance,
                      const std::map<std::string, std::string>& values, const db::Error& e) {
  RowRefusal out{{}, e.what(), {}};
  // A privilege or a row-level security policy: the table is what the user
  // was not let change.
  if (e.sqlstate() == "42501") {
    out.plain = mayNotChange(table.fullName());
    return out;
  }
  std::string column = e.subject().column;
  if (column.empty() && !e.subject().constraint.empty()) {
    auto named = constraintColumns(table, e.subject().constraint);
    for (const auto& c : named) {
      if (auto v = values.find(c); v != values.end() && !v->second.empty()) {
        column = c;
        break;
      }
    }
    if (column.empty() && !named.empty()) column = named.front();
  }
  if (column.empty() && e.sqlstate().starts_with("22")) {
    column = unreadableValue(table, values, e.sqlstate()).value_or("");
  }
  if (column.empty()) {
    out.plain = "the database refused the new row of " + table.fullName();
    return out;
  }
  auto value = values.find(column);
  std::optional<std::string> written;
  if (value != values.end() && !value->second.empty()) written = value->second;
  out.plain = plainReason(e.sqlstate(), refusedCell(table, column, written));
  out.field = columnFieldName("column-", instance, column);
  return out;
}

// Referenced table -> referenced column -> referencing table -> referencing column.
using RequiredCols = std::map<std::string, ColumnValues>;

struct InsertionPlan {
  std::vector<std::string> order;  // tables, referenced ones first
  RequiredCols requiredCols;
  std::optional<std::string> err;
};

// True when no text of `values` is non-empty: a table the new row gives
// nothing for.
bool noneGiven(const std::map<std::string, std::string>& values) {
  for (const auto& [_, v] : values) {
    if (!v.empty()) return false;
  }
  return true;
}

// The parameters of a statement the builder numbered in map order.
db::Params positional(const db::NamedValues& named) {
  db::Params out;
  out.reserve(named.size());
  for (const auto& [_, value] : named) {
    if (value) {
      out.emplace_back(*value);
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

InsertionPlan sortedTablesAndReqCols(const Sheet& sheet) {
  InsertionPlan plan;
  Edges outgoing, incoming;
  // Keys named by instance: a table joined to itself is two nodes, the row
  // it points at written first.
  const auto keys = joins(sheet);
  for (size_t i = 0; i < keys.size(); ++i) {
    const ForeignKey& fkey = keys[i];
    if (fkey.sourceTableName.empty()) {
      plan.err = "Rows cannot be added here: the foreign key of join " + std::to_string(i + 1) +
                 " (constraint " + std::to_string(sheet.joinOids[i]) +
                 ") is gone; choose the joins again under Tables & Joins";
      return plan;
    }
    logDebug("Join info: {}", show(fkey));
    outgoing[fkey.targetTableName].insert(fkey.sourceTableName);
    incoming[fkey.sourceTableName].insert(fkey.targetTableName);
    for (size_t p = 0; p < fkey.targetColNames.size() && p < fkey.sourceColNames.size(); ++p) {
      plan.requiredCols[fkey.targetTableName][fkey.targetColNames[p]][fkey.sourceTableName] =
          fkey.sourceColNames[p];
    }
  }
  logDebug("Nodes: {}", show(sheet.tableNames));
  logDebug("Outgoing: {}", show(outgoing));
  logDebug("Incoming: {}", show(incoming));
  auto sorted = topoSort(sheet.tableNames, outgoing, incoming);
  plan.order = std::move(sorted.nodes);
  plan.err = std::move(sorted.err);
  return plan;
}

// One INSERT into `tableName` (instance `instance`) in `tx`; returns the new
// values of the `returning` columns as text, in that order.
std::expected<std::vector<std::string>, RowRefusal> insertRow(
    db::Tx& tx, const std::string& instance, const std::string& tableName,
    const std::map<std::string, std::string>& values, const std::vector<std::string>& returning) {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : values) {
    if (!value.empty()) kept.emplace(name, value);
  }
  // The table by its parts, never split at a dot in one of them.
  auto table = TableMap::find(tableName);
  auto stmt = table ? sql::makeInsertStmt(table->names(), kept, returning)
                    : sql::makeInsertStmt(tableName, kept, returning);
  if (!stmt) return refused(stmt.error());
  auto named = prepareValues(kept, /*allowEmpty=*/false);
  logDebug("Values: {}", show(named));
  auto result = tx.attempt(*stmt, positional(named));
  if (!result) {
    if (result.error().connectionLost()) throw result.error();
    if (!table) return refused(result.error().what());
    return std::unexpected(rowRefusal(*table, instance, kept, result.error()));
  }
  std::vector<std::string> out;
  if (returning.empty()) return out;
  if (result->size() == 0) return refused("No ID returned by insert");
  for (size_t c = 0; c < result->columns(); ++c) out.emplace_back(result->text(0, c));
  return out;
}

}  // namespace

std::optional<std::string> viewRefusal(const Table& table, std::string_view what) {
  if (table.kind() != RelationKind::kView && table.kind() != RelationKind::kMaterializedView) {
    return std::nullopt;
  }
  return table.fullName() + " is a " + table.readOnlyReason() + ", so its rows cannot be " +
         std::string(what) + " here";
}

TopoOrder topoSort(const std::vector<std::string>& nodes, Edges& outgoing, Edges& incoming) {
  std::vector<std::string> result;
  std::deque<std::string> queue;
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!seen.insert(n).second) continue;  // a table joined twice is one node
    auto in = incoming.find(n);
    if (in == incoming.end() || in->second.empty()) queue.push_back(n);
  }
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    result.push_back(n);
    auto out = outgoing.find(n);
    if (out == outgoing.end()) continue;
    const std::set<std::string> next = out->second;
    for (const auto& m : next) {
      out->second.erase(m);
      auto& in = incoming[m];
      in.erase(n);
      if (in.empty()) queue.push_back(m);
    }
  }
  for (const auto& [_, targets] : outgoing) {
    if (!targets.empty()) return {std::move(result), "cycle detected: " + show(outgoing)};
  }
  return {std::move(result), std::nullopt};
}

db::NamedValues prepareValues(const std::map<std::string, std::string>& values, bool allowEmpty) {
  db::NamedValues out;
  for (const auto& [name, value] : values) {
    if (!value.empty()) {
      out.emplace(name, value);
    } else if (allowEmpty) {
      out.emplace(name, std::nullopt);
    }
  }
  return out;
}

std::expected<AddedRow, RowRefusal> insertMultipleRows(Sheet& sheet, ColumnValues values,
                                                       ColumnValues referencedValues) {
  // Instance names as the grid showed them (a sheet stored before a table
  // could appear twice holds plain names), laid out before the transaction
  // starts: loadJoins reads the catalog in a transaction of its own.
  if (sheet.instances.size() != sheet.tableNames.size()) {
    try {
      loadJoins(sheet);
    } catch (const db::Error&) {
      throw;
    } catch (const std::runtime_error& e) {
      // A join whose key or table is gone: the plan below names it.
      logDebug("Joins of sheet {} not laid out: {}", sheet.id, e.what());
    }
  }

  // Names come from form fields; a table outside the sheet would otherwise
  // be dropped without a word.
  const std::set<std::string> known(sheet.tableNames.begin(), sheet.tableNames.end());
  for (const ColumnValues* m : {&values, &referencedValues}) {
    for (const auto& [name, _] : *m) {
      if (!known.contains(name)) return refused("Unrecognized table: " + name);
    }
  }
  // An Add on an empty form would add nothing and say nothing.
  if (std::ranges::all_of(values, [](const auto& entry) { return noneGiven(entry.second); })) {
    return refused("The new row is empty: type a value into one of its fields first.");
  }

  // Rolled back unless every insert went through.
  db::Tx tx;
  auto plan = sortedTablesAndReqCols(sheet);
  logDebug("Sorted tables: {}", show(plan.order));
  logDebug("Required cols: {}", show(plan.requiredCols));
  if (plan.err) return refused(*plan.err);

  AddedRow added;

  for (const auto& t : plan.order) {
    auto it = values.find(t);
    if (it == values.end() || noneGiven(it->second)) continue;
    auto& cols = it->second;
    logDebug("requiredCols: {}", show(plan.requiredCols));
    if (auto table = TableMap::find(t)) {
      table->loadConstraints(&tx);
      if (auto no = viewRefusal(*table, "added")) return refused(*no);
    }

    for (const auto& [referenced, byCol] : plan.requiredCols) {
      auto given = referencedValues.find(referenced);
      if (given == referencedValues.end()) continue;
      for (const auto& [refCol, byTable] : byCol) {
        auto col = byTable.find(t);
        if (col == byTable.end()) continue;
        auto v = given->second.find(refCol);
        if (v != given->second.end()) cols[col->second] = v->second;
      }
    }

    std::vector<std::string> returning;
    if (auto req = plan.requiredCols.find(t); req != plan.requiredCols.end()) {
      for (const auto& [col, _] : req->second) returning.push_back(col);
    }
    const size_t keys = returning.size();
    // Where the base table's row went, to find its place in the sheet.
    const bool base = !sheet.tableNames.empty() && t == sheet.tableNames.front();
    if (base) returning.insert(returning.end(), {"tableoid", "ctid"});
    auto position = instancePosition(sheet, t);
    auto returned = insertRow(tx, t, instanceTable(sheet, position.value_or(0)), cols, returning);
    if (!returned) return std::unexpected(returned.error());
    if (returned->size() < returning.size()) return refused("No ID returned by insert");
    for (size_t k = 0; k < keys; ++k) {
      logDebug("Setting {}.{} to {}", t, returning[k], (*returned)[k]);
      referencedValues[t][returning[k]] = (*returned)[k];
    }
    if (base) added.base = StoredAt{(*returned)[keys], (*returned)[keys + 1]};
    added.tables.push_back(t);
  }

  try {
    tx.commit();
  } catch (const db::Error& e) {
    if (e.connectionLost()) throw;
    // A deferred constraint: the statement that broke it is not known.
    return std::unexpected(
        RowRefusal{"a rule of the table refused the new row as a whole", e.what(), {}});
  }
  return added;
}

}  // namespace dbsheet
