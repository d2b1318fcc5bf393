// The aggregates the formula engine asks of a sheet over its database
// columns, computed inside PostgreSQL: one SELECT over the sheet's tables
// and joins, in the sheet's order, windowed with LIMIT $1 OFFSET $2 to the
// range's rows, wrapped by the aggregate.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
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
  std::vector<sql::SafeSQL> order;                 // the ORDER BY that numbers the rows
};

// Runs `sql` with $1=count, $2=offset and returns the first row's values as
// text (std::nullopt for NULL). Database errors throw.
using QueryOneRow = std::function<std::vector<std::optional<std::string>>(
    const std::string& sql, int64_t count, int64_t offset)>;

// `query` over `source`, run through `run` (logged at debug level). A
// criterion or column the statement builder refuses is an Error (#VALUE!)
// and runs nothing; a NULL or non-numeric count or sum from the database
// throws std::runtime_error, as do database errors.
std::expected<formula::AggregateValues, formula::Error> pushDownAggregate(
    const AggregateSource& source, const formula::AggregateQuery& query, const QueryOneRow& run);

// The database's current_date as YYYY-MM-DD text.
std::string databaseDate(const QueryOneRow& run);

// The statement that creates the gridmeta.mul aggregate PRODUCT needs in the
// database; start-up runs it once the metadata schema exists.
extern const char* const kCreateAggregatesSQL;

}  // namespace dbsheet
