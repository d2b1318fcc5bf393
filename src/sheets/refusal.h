// A value the database refuses for a cell, said in plain words. The
// database's own text names constraints and SQLSTATEs, which mean nothing to
// someone typing into a grid; the words here name the column, the value and,
// for a foreign key, the table the value should be in. The database's text
// still goes along for those who want it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/catalog.h"

namespace dbsheet {

// What is known about the refused cell.
struct RefusedCell {
  std::string column;
  std::string value;            // as typed; empty for NULL
  std::string dataType;         // as information_schema.columns gives it
  std::string referencedTable;  // full name, when the column is a foreign key
};

// What the refused cell of `column` in `table` was, `value` written to it
// (nullopt: NULL): its type and, for a foreign key, the table it refers to.
// REQUIRES: the table's constraints are loaded.
RefusedCell refusedCell(const Table& table, std::string_view column,
                        const std::optional<std::string>& value);

// A short sentence for the user: "milliseconds must be a whole number",
// "name cannot be empty", "genre_id 9999 does not exist in public.genre".
// An unknown `sqlstate` gets a general sentence naming the column.
std::string plainReason(std::string_view sqlstate, const RefusedCell& cell);

}  // namespace dbsheet
