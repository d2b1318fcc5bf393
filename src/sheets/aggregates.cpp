// The window is taken in the sheet's order, so that rows 3:5 are the rows
// the grid shows as 3 to 5. A conditional aggregate puts its criterion in
// the WHERE clause of the windowed SELECT: its window counts among the
// matching rows only.
#include "sheets/aggregates.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "common/log.h"

namespace dbsheet {
namespace {

using formula::AggregateKind;

std::unexpected<formula::Error> fail(std::string message) {
  return std::unexpected(formula::Error(std::move(message)));
}

// $1 and $2 of a window over rows first..last: count last - first + 1 (held
// at the 64-bit maximum, never wrapped; negative when first > last + 1,
// which the database rejects) and offset first - 1.
struct CountAndOffset {
  int64_t count = 0;
  int64_t offset = 0;
};

CountAndOffset windowParams(int64_t first, int64_t last) {
  __int128 count = static_cast<__int128>(last) - first + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t clamped = count > kMax ? kMax : count < kMin ? kMin : static_cast<int64_t>(count);
  int64_t offset = first == kMin ? kMin : first - 1;
  return {clamped, offset};
}

// The column's name in the statement: as the formula wrote it, except in a
// sheet with a repeated table, where a name as written could mean either
// instance and the full "<instance>.<column>" is used.
std::string sqlColumn(const AggregateSource& source, formula::ColumnPosition pos,
                      const std::string& written) {
  const auto t = static_cast<size_t>(pos.table);
  if (source.aliasTables.empty() || pos.table < 0 || t >= source.tableNames.size() ||
      t >= source.orderedCols.size()) {
    return written;
  }
  return source.tableNames[t] + "." + source.orderedCols[t][static_cast<size_t>(pos.column)].name;
}

sql::ValueKind columnKind(const AggregateSource& source, formula::ColumnPosition pos) {
  const auto t = static_cast<size_t>(pos.table);
  const auto c = static_cast<size_t>(pos.column);
  const auto& cols = source.orderedCols;
  return pos.table >= 0 && t < cols.size() && c < cols[t].size() ? sql::kindOfColumn(cols[t][c])
                                                                 : sql::ValueKind::kUnknown;
}

std::vector<sql::FromTable> sourceTables(const AggregateSource& source) {
  std::vector<sql::FromTable> out;
  for (const std::string& name : source.tableNames) {
    auto alias = source.aliasTables.find(name);
    out.push_back({name, alias == source.aliasTables.end() ? std::string() : alias->second});
  }
  return out;
}

// A number the database returned. NULL, or text that is no number, ends the
// request: std::runtime_error naming `what`.
double databaseNumber(const std::optional<std::string>& value, std::string_view what) {
  if (!value) throw std::runtime_error("NULL result of " + std::string(what));
  auto number = formula::parseFloat(*value);
  if (!number) throw std::runtime_error("result of " + std::string(what) + ": " + number.error());
  return *number;
}

std::vector<std::optional<std::string>> runLogged(const QueryOneRow& run,
                                                  const std::string& statement,
                                                  CountAndOffset params, size_t columns) {
  logDebug("Executing {} ({}, {})", statement, params.count, params.offset);
  auto values = run(statement, params.count, params.offset);
  if (values.size() < columns) {
    throw std::runtime_error("aggregate query returned " + std::to_string(values.size()) +
                             " values, expected " + std::to_string(columns));
  }
  return values;
}

// The aggregate's outer SELECT (its one "{}" receives the windowed inner
// statement), the type the value is cast to first (empty for none), and the
// number of values it returns.
struct Shape {
  std::string_view outer;
  std::string_view cast;
  size_t columns;
};

Shape shapeOf(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::kSum:
      return {"SELECT SUM(sq.val) FROM ({}) sq", "", 1};
    case AggregateKind::kMax:
      return {"SELECT MAX(sq.val) FROM ({}) sq", "", 1};
    case AggregateKind::kMin:
      return {"SELECT MIN(sq.val) FROM ({}) sq", "", 1};
    case AggregateKind::kProduct:
      return {"SELECT gridmeta.mul(sq.val) FROM ({}) sq", "numeric", 1};
    case AggregateKind::kSumAndCount:
      return {"SELECT SUM(sq.val), COUNT(sq.val) FROM ({}) sq", "", 2};
    case AggregateKind::kCountValues:
    case AggregateKind::kCountNumbers:
      return {"SELECT COUNT(sq.val) FROM ({}) sq", "", 1};
    case AggregateKind::kSumIf:
      return {"SELECT COALESCE(SUM(sq.val), 0), COUNT(*) FROM ({}) sq", "", 2};
    case AggregateKind::kCountIf:
      // Never sums: its range may well be a text column, which SUM refuses.
      return {"SELECT 0, COUNT(*) FROM ({}) sq", "", 2};
  }
  throw std::logic_error("unknown aggregate kind");
}

std::string_view nameOf(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::kMax:
      return "MAX";
    case AggregateKind::kMin:
      return "MIN";
    case AggregateKind::kProduct:
      return "gridmeta.mul";
    default:
      return "SUM";
  }
}

}  // namespace

std::expected<formula::AggregateValues, formula::Error> pushDownAggregate(
    const AggregateSource& source, const formula::AggregateQuery& query, const QueryOneRow& run) {
  const AggregateKind kind = query.kind;
  // A text or date column holds no numbers, whatever its values look like.
  const sql::ValueKind of = columnKind(source, query.column);
  if (kind == AggregateKind::kCountNumbers && of != sql::ValueKind::kNumber &&
      of != sql::ValueKind::kUnknown) {
    return formula::AggregateValues{};
  }
  const Shape shape = shapeOf(kind);
  auto val = sql::makeCast(sqlColumn(source, query.column, query.columnName), shape.cast, "val");
  if (!val) return fail(val.error());
  std::vector<sql::SafeSQL> where;
  if (kind == AggregateKind::kSumIf || kind == AggregateKind::kCountIf) {
    // The column's type decides how the criterion's values are read.
    auto filter =
        sql::makeFilterClause({sqlColumn(source, query.conditionColumn, query.conditionColumnName),
                               columnKind(source, query.conditionColumn)},
                              query.condition, {});
    if (!filter) return fail(filter.error());
    where.push_back(*std::move(filter));
  }
  auto inner = sql::makeSelectStmt(sourceTables(source), source.joins, {*val}, where, source.order,
                                   /*limit=*/true);
  if (!inner) return fail(inner.error());
  auto values = runLogged(run, fmt::format(fmt::runtime(shape.outer), *inner),
                          windowParams(query.first, query.last), shape.columns);

  formula::AggregateValues out;
  switch (kind) {
    case AggregateKind::kSum:
    case AggregateKind::kMax:
    case AggregateKind::kMin:
    case AggregateKind::kProduct:
      // NULL: the window holds no values (every cell NULL, or no rows).
      if (values[0]) out.value = databaseNumber(values[0], nameOf(kind));
      break;
    case AggregateKind::kSumAndCount:
      if (values[0]) out.value = databaseNumber(values[0], "SUM");
      out.count = static_cast<int64_t>(databaseNumber(values[1], "COUNT"));
      break;
    case AggregateKind::kCountValues:
    case AggregateKind::kCountNumbers:
      out.count = static_cast<int64_t>(databaseNumber(values[0], "COUNT"));
      break;
    case AggregateKind::kSumIf:
    case AggregateKind::kCountIf:
      out.value = databaseNumber(values[0], "SUM");
      out.count = static_cast<int64_t>(databaseNumber(values[1], "COUNT"));
      break;
  }
  return out;
}

std::string databaseDate(const QueryOneRow& run) {
  // The window parameters are unused; the statement still types them.
  auto values = runLogged(
      run, "SELECT CAST(current_date AS text), CAST($1 AS bigint), CAST($2 AS bigint)", {0, 0}, 1);
  if (!values[0]) throw std::runtime_error("NULL result of current_date");
  return *values[0];
}

const char* const kCreateAggregatesSQL = R"(CREATE OR REPLACE AGGREGATE gridmeta.mul(numeric) (
STYPE = numeric,
INITCOND = 1,
SFUNC = numeric_mul,
COMBINEFUNC = numeric_mul,
PARALLEL = SAFE
))";

}  // namespace dbsheet
