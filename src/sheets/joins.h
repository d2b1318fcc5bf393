// Joins and column layout of a sheet: the join list (foreign-key oids) and
// the table list it implies, and the visible columns of every table in
// display order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

namespace db {
class Tx;
}

// Rebuilds tableNames (instance names, sheets/instances.h), instances and
// joinFrom from the base table, joinOids and joinFrom, loading each table's
// constraints.
// Throws when a join's key is not found on an earlier table.
// REQUIRES: sheet.table is set.
void loadJoins(Sheet& sheet);
// loadJoins for a sheet with a table whose instances are not laid out yet.
// Joins that no longer load (a key or table dropped) are logged and leave
// the instances as they were; a database failure is thrown.
void layOutInstances(Sheet& sheet);

// The table shown at the sheet's instance named `name`, as a request's
// table_name names it, laying out the instances first when needed. A name
// that is no instance of the sheet is refused ("Unrecognized table: ..."):
// a write names a table of the sheet, never any table of the database.
std::expected<TablePtr, std::string> tableOfInstance(Sheet& sheet, const std::string& name);

// Makes join `fkeyIndex` the foreign key `oid`, followed from table position
// `from` (a position up to `fkeyIndex`), and saves the sheet. Without
// `from`, the key is followed from the first position that holds it. An
// index from 0 to the number of joins is valid (equal: a new join at the
// end); choosing another key or start drops the joins after it.
// Errors: "no such fkey %d" (also when position `from` does not hold it), a
// refusal of an index or start out of range, or kChangedMeanwhile when the
// sheet's structure changed since it was read.
std::expected<void, std::string> setJoin(Sheet& sheet, int64_t fkeyIndex, int64_t oid,
                                         std::optional<int64_t> from = std::nullopt);

// Removes join `fkeyIndex` and every join after it (they may hang off the
// table it brought in) and saves the sheet. The index one past the last
// join changes nothing.
std::expected<void, std::string> removeJoins(Sheet& sheet, int64_t fkeyIndex);

// The foreign keys of the joins in join order (an empty record where one
// is missing). Once loadJoins has laid out the instances, each key's table
// names are the names of the instances it joins, so a key of a table to
// itself says which instance is which.
std::vector<ForeignKey> joins(const Sheet& sheet);

// The visible columns of each table of the sheet, in display order.
std::vector<std::vector<Column>> orderedCols(const Sheet& sheet, db::Tx* tx = nullptr);

}  // namespace dbsheet
