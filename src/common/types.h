// Plain value types shared by every subsystem: cells, catalog records,
// column preferences and extra columns. No behaviour beyond formatting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dbsheet {

// One displayed value. `notNull` is false where the database value is NULL;
// `value` is then empty.
struct Cell {
  std::string value;
  bool notNull = false;
  // `value` stands for a longer value it is not: a cut text, or a binary
  // value's size and first bytes (sheets/preview.h). Never written back.
  bool preview = false;
  bool operator==(const Cell&) const = default;
};

// A table's schema and name. The full name ("schema.table", unquoted) is the
// key of the table registry and the way tables are named everywhere.
struct TableNames {
  std::string schemaName;
  std::string tableName;
  std::string fullName() const { return schemaName + "." + tableName; }
};

struct Column {
  std::string name;
  bool isNullable = false;
  std::string dataType;  // as information_schema.columns gives it
  bool isPrimaryKey = false;
  int64_t index = 0;  // ordinal position in its table, from 1
  // Why its cells cannot be edited (Table::ReadOnlyReason), or empty: the
  // one fact the grid's cell renderer reads.
  std::string readOnly;
  // Rows can still be added to a table without a primary key (an INSERT
  // needs none); views and materialized views take none.
  bool takesNewRows() const { return readOnly.empty() || readOnly == kNoPrimaryKey; }
  static constexpr std::string_view kNoPrimaryKey = "no primary key";
  // An enum type's labels in their order; empty for any other type.
  std::vector<std::string> enumLabels;
  bool operator==(const Column&) const = default;
};

// Columns in all groups of `cols` (visible columns per table).
inline int64_t countCols(const std::vector<std::vector<Column>>& cols) {
  int64_t n = 0;
  for (const auto& group : cols) n += static_cast<int64_t>(group.size());
  return n;
}

struct ForeignKey {
  std::string sourceTableName;  // full name of the referencing table
  std::string targetTableName;  // full name of the referenced table
  std::vector<std::string> sourceColNames;
  std::vector<std::string> targetColNames;  // pairwise with sourceColNames

  // "schema.src.c1,c2->schema.dst.d1,d2", the label the join dialog shows.
  std::string toString() const;
  bool operator==(const ForeignKey&) const = default;
};

// A column's display preference; see gridmeta.column_prefs.
struct Pref {
  std::string tableName;  // full table name
  std::string columnName;
  bool hide = false;
  bool editable = false;  // stored and carried along, never changed
  int64_t index = 0;      // OR-ed into the column's sort key
  bool sortOn = false;
  bool ascending = false;
  std::string filter;
  bool operator==(const Pref&) const = default;
};

// Preferences keyed by full table name + "." + column name.
using PrefsMap = std::map<std::string, Pref>;

// An extra-column cell: the displayed value plus the text the user entered.
struct SheetCell {
  std::string value;
  bool notNull = false;
  std::string formula;
  std::string error;  // why the formula failed, when `value` is an error code; else empty
  bool operator==(const SheetCell&) const = default;
};

// An extra formula column of a sheet.
struct SheetColumn {
  int64_t id = 0;  // row id in gridmeta.sheetcols; 0 until saved
  std::string name;
  std::vector<SheetCell> cells;  // one per row position, from 0
};

// Column-field map of a form: table full name -> column name -> text.
using ColumnValues = std::map<std::string, std::map<std::string, std::string>>;

}  // namespace dbsheet

namespace dbsheet {
// A sheet's loaded cells: table position, column position, row.
using CellGrid = std::vector<std::vector<std::vector<Cell>>>;
}  // namespace dbsheet
