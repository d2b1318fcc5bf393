// The aggregates the formula engine asks of a sheet over its database
// columns, computed inside PostgreSQL: one SELECT over the sheet's tables
// and joins with the sheet's filters, in the sheet's order, windowed with
// LIMIT $1 OFFSET $2 to the range's rows (a whole column needs neither),
// wrapped by the aggregate.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "db/error.h"
#include "formula/eval.h"
#include "sql/builder.h"

namespace dbsheet {

// What pushed-down statements read of a sheet; positions in a query index
// tableNames and orderedCols.
struct AggregateSource {
  std::vector<std::string> tableNames;             // instance names, base table first
  std::map<std::string, std::string> aliasTables;  // full table name by alias
  std::vector<std::vector<Column>> orderedCols;    // visible columns per table
  std::vector<ForeignKey> joins;                   // one per table after the first
  std::vector<sql::SafeSQL> filters;               // the WHERE clauses of the sheet's filters
  std::vector<sql::SafeSQL> order;                 // the ORDER BY that numbers the rows
};

// Runs `sql` with `params` bound to $1, $2, ... (as text) and returns the
// first row's values as text (std::nullopt for NULL), or the database's
// refusal. Lost connections throw.
using QueryOneRow = std::function<std::expected<std::vector<std::optional<std::string>>, db::Error>(
    const std::string& sql, const std::vector<std::string>& params)>;

// `query` over `source`, run through `run` (logged at debug level). What
// the data or the formula caused is an Error: a criterion or value the
// database refuses (#VALUE!), a column it no longer knows (#REF!), a
// result beyond the double range (#NUM!). A column that holds no numbers
// gives no values without a statement. A NULL or non-numeric count or sum
// from the database throws std::runtime_error, as do failures of the
// database itself.
std::expected<formula::AggregateValues, formula::Error> pushDownAggregate(
    const AggregateSource& source, const formula::AggregateQuery& query, const QueryOneRow& run);

// The database's current_date as YYYY-MM-DD text.
std::string databaseDate(const QueryOneRow& run);

// The statement that creates the gridmeta.mul aggregate PRODUCT needs in the
// database; start-up runs it once the metadata schema exists.
extern const char* const kCreateAggregatesSQL;

}  // namespace dbsheet
