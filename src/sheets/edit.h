// Inserting new rows across a sheet's tables (in foreign-key order, carrying
// generated keys along), and the refusal of any write to a view.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "db/db.h"
#include "sheets/sheet.h"

namespace dbsheet {

// Where PostgreSQL stored a row: enough to find it among a sheet's rows
// (rows.h rowNumberOf) right after it was written.
struct StoredAt {
  std::string tableoid;  // the table, or the partition, holding it
  std::string ctid;
};

// What a new row wrote.
struct AddedRow {
  std::vector<std::string> tables;  // instance names that got a row, in the order written
  std::optional<StoredAt> base;     // the base table's new row; none when it got none
};

// Why a new row was refused: in plain words for the user, with the
// database's own text when it was the database that refused, and the
// form field of the value it refused (columnFieldName("column-", ...)) when
// that is known.
struct RowRefusal {
  std::string plain;
  std::string database;
  std::string field;
};

// Inserts one row into each table of the sheet that received a value, all
// in one transaction: on any error nothing of the new row stays.
// `values` holds the typed values (an empty text means "no value": the
// column takes its default); a new row without any value is refused.
// `referencedValues` holds the key values of the
// existing row the new row was started from; they fill the referencing
// columns of the rows inserted, unless a row inserted earlier in the same
// call supplies a new key for the same column. Both maps are keyed by
// instance name (sheets/instances.h), and every name must be one of the
// sheet's; a table that appears twice gets a row per instance. A value the
// database refuses is said as a cell edit's refusal is (sheets/refusal.h),
// naming its column.
std::expected<AddedRow, RowRefusal> insertMultipleRows(Sheet& sheet, ColumnValues values,
                                                       ColumnValues referencedValues);

// "X is a view, so its rows cannot be <what> here" (or a materialized view)
// when `table` is one, else nothing: the one refusal of a write to a
// relation that has no rows of its own.
std::optional<std::string> viewRefusal(const Table& table, std::string_view what);

// Helpers, exposed for tests.

// Adjacency of the dependency graph: table full name -> full names.
using Edges = std::map<std::string, std::set<std::string>>;

struct TopoOrder {
  std::vector<std::string> nodes;  // on a cycle, the nodes sorted before it
  std::optional<std::string> err;
};

// Breadth-first topological sort of `nodes`: nodes without incoming edges
// first, in the order of `nodes`, then each node once all its predecessors
// are out. Consumes the edges. A name listed twice counts once. On a cycle
// the error is "cycle detected: " and what is left of `outgoing`.
TopoOrder topoSort(const std::vector<std::string>& nodes, Edges& outgoing, Edges& incoming);

// Named values for a statement: a non-empty text binds as itself; an empty
// text binds NULL when `allowEmpty`, and is left out otherwise.
db::NamedValues prepareValues(const std::map<std::string, std::string>& values, bool allowEmpty);

}  // namespace dbsheet
