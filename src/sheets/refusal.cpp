// The SQLSTATEs a single edited value can cause, by class 22 (data
// exceptions: the text does not read as the column's type) and class 23
// (integrity: the value reads but a constraint refuses it). Anything else is
// not about the value, so its sentence only names the column.

#include "sheets/refusal.h"

#include <array>

namespace dbsheet {

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// How a value of `dataType` is written, for "must be ..." sentences.
std::string expectedForm(std::string_view dataType) {
  if (oneOf(dataType, {"smallint", "integer", "bigint"})) return "a whole number";
  if (oneOf(dataType, {"numeric", "real", "double precision", "money"})) return "a number";
  if (dataType == "boolean") return "true or false";
  if (dataType == "date") return "a date such as 2024-05-31";
  if (dataType.starts_with("timestamp")) return "a date and time such as 2024-05-31 14:30";
  if (dataType.starts_with("time")) return "a time such as 14:30";
  if (dataType == "interval") return "a duration such as 2 hours";
  if (dataType == "uuid") return "a UUID";
  if (oneOf(dataType, {"json", "jsonb"})) return "JSON";
  if (dataType == "USER-DEFINED") return "one of its listed values";
  if (dataType == "ARRAY") return "a list in braces, such as {a,b} (or {} for none)";
  return "a valid " + std::string(dataType);
}

std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

}  // namespace

RefusedCell refusedCell(const Table& table, std::string_view column,
                        const std::optional<std::string>& value) {
  RefusedCell cell{std::string(column), value.value_or(""), "", ""};
  const auto cols = table.cols();
  if (auto it = cols.find(cell.column); it != cols.end()) cell.dataType = it->second.dataType;
  for (const auto& [_, fk] : table.fkeys()) {
    if (fk.sourceTableName != table.fullName()) continue;
    for (const auto& name : fk.sourceColNames) {
      if (name == column) cell.referencedTable = fk.targetTableName;
    }
  }
  return cell;
}

std::string plainReason(std::string_view sqlstate, const RefusedCell& cell) {
  const std::string& col = cell.column;
  // A date the calendar lacks (22008) reads as well-formed; say so apart
  // from a text that is no date at all.
  if (sqlstate == "22P02" || sqlstate == "22007") {
    return col + " must be " + expectedForm(cell.dataType);
  }
  if (sqlstate == "22008") return quoted(cell.value) + " is not a valid " + col;
  if (sqlstate == "23502") return col + " cannot be empty";
  if (sqlstate == "23503") {
    std::string where =
        cell.referencedTable.empty() ? "the table it refers to" : cell.referencedTable;
    return col + " " + cell.value + " does not exist in " + where;
  }
  if (sqlstate == "23505") return "another row already has " + col + " " + cell.value;
  if (sqlstate == "22001") return "the text is too long for " + col;
  if (sqlstate == "22003") return quoted(cell.value) + " is out of range for " + col;
  if (sqlstate == "23514") return quoted(cell.value) + " is not allowed in " + col;
  if (sqlstate == "22023" || sqlstate == "22021") return col + " cannot hold " + quoted(cell.value);
  if (sqlstate == "42501") return "you may not change " + col;
  return "the database refused this value for " + col;
}

}  // namespace dbsheet
