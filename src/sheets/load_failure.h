// Words for a row load that failed: which column's filter is to blame and
// what to tell its owner, from the statement builder's refusal or the
// database's SQLSTATE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sheets/sheet.h"
#include "sql/builder.h"

namespace dbsheet {

// A filtered column of the failed load.
struct FilterProbe {
  std::string identifier;  // full name "schema.table.column", the prefsMap key
  std::string name;        // the column's own name, for messages
  std::string dataType;    // Column::typeWords
  std::string filter;      // as typed
  sql::SafeSQL clause;
};

// The message under a column's filter for the database's refusal `e` of a
// statement that held only that column's filter: the cause in the words of
// the column, e.g. "genre_id is a number: 'abc' cannot be compared".
std::string filterMessage(const FilterProbe& probe, const db::Error& e);

// Explains the failure `e` of the row SELECT into sheet.filterErrors and
// sheet.loadErrorDetail, and returns the grid's one-line message. When the
// error is the database reading a filter (SQLSTATE class 22 or 42) and
// several columns have filters, each filter is tried alone (the same
// columns, tables, LIMIT and OFFSET, no ordering) to find the guilty ones:
// extra statements, but only on this failure path. A plain error (XX000,
// as some types' input functions raise) is put on the filters only when
// the same statement without filters reads, and then each is tried alone.
std::string explainLoadFailure(Sheet& sheet, const db::Error& e,
                               const std::vector<FilterProbe>& filters,
                               const std::vector<sql::SafeSQL>& columns, int64_t limit,
                               int64_t offset);

}  // namespace dbsheet
