// Table instances: a table may appear more than once in a sheet (an
// employee joined to their manager, a film to its language and to its
// original language). Each table position of a sheet is an instance, and
// its name is what every column name, preference, form field and formula
// reference of the sheet starts with:
//
// - the first occurrence of a table is named by the table's full name,
//   "schema.table", exactly as before instances existed, so sheets without
//   a repeated table keep their statements, markup and stored preferences;
// - every later occurrence is named by an SQL alias, "<table>~<columns>":
//   the table's own name, then the referencing columns of the key that
//   brought it in, each after a "~" ("employee~reports_to"). A key
//   followed again from an alias of the same table extends that alias
//   (a manager's manager: "employee~reports_to~reports_to"). Where that
//   name is taken, "~<position>" follows.
//
// An alias has no "." (the statement builder splits names there and an
// alias is one SQL name), no blank (form fields put one between table and
// column) and no double quote; "~" keeps it apart from the plain names of
// the sheet's other tables, which PostgreSQL also uses as range names.
// Positions never move while a join stays (changing or removing a join
// drops every join after it), so a name stays the same as long as the
// instance it names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "sheets/sheet.h"
#include "sql/builder.h"

namespace dbsheet {

// The name of the instance of `table` at table position `position`, joined
// through `via`, given the names of the positions before it. `fromAlias`
// is the alias of the instance the key starts from when that instance is
// of the same table, else empty.
std::string instanceName(const std::vector<std::string>& earlier, const std::string& table,
                         const ForeignKey& via, size_t position, const std::string& fromAlias = {});

// True when `name` is an alias rather than a table's full name.
bool isAlias(const std::string& name);

// The full name of the table at `position` of the sheet (the name itself
// until loadJoins has laid out the instances), or empty for a position
// outside the sheet.
std::string instanceTable(const Sheet& sheet, size_t position);

// The position of the instance named `name`, if the sheet has one.
std::optional<size_t> instancePosition(const Sheet& sheet, const std::string& name);

// The FROM list of the sheet's row statement: every instance by its name,
// the aliased ones with the table they read.
std::vector<sql::FromTable> fromTables(const Sheet& sheet);

}  // namespace dbsheet
