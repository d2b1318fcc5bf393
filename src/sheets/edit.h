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

// Inserts one row into each table of the sheet that received a value, all
// in one transaction: on any error nothing of the new row stays.
// `values` holds the typed values (an empty text means "no value": the
// column takes its default). `referencedValues` holds the key values of the
// existing row the new row was started from; they fill the referencing
// columns of the rows inserted, unless a row inserted earlier in the same
// call supplies a new key for the same column. Both maps are keyed by
// instance name (sheets/instances.h), and every name must be one of the
// sheet's; a table that appears twice gets a row per instance.
std::expected<void, std::string> insertMultipleRows(Sheet& sheet, ColumnValues values,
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
