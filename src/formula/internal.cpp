// Range resolution, row windows and the pushed-down query plumbing shared by
// the aggregate functions.
#include "formula/internal.h"

#include <limits>
#include <stdexcept>

#include "common/log.h"

namespace dbsheet::formula::internal {

bool isRangeArgument(const Argument& arg) { return arg.size() == 1 && arg[0].tSubType == kRange; }

std::expected<ResolvedRange, Error> resolveRange(const SheetData& sheet,
                                                 std::string_view reference) {
  auto range = parseRange(reference);
  if (!range) return std::unexpected(Error(range.error(), kRefError));
  auto pos = tableAndColIndex(sheet, range->column);
  if (!pos) return std::unexpected(pos.error());
  std::string sqlColumn = range->column;
  const auto t = static_cast<size_t>(pos->table);
  if (!sheet.aliasTables.empty() && pos->table >= 0 && t < sheet.tableNames.size() &&
      t < sheet.orderedCols.size()) {
    sqlColumn =
        sheet.tableNames[t] + "." + sheet.orderedCols[t][static_cast<size_t>(pos->column)].name;
  }
  return ResolvedRange{std::string(reference), *std::move(range), *pos, std::move(sqlColumn)};
}

std::vector<sql::FromTable> fromTables(const SheetData& sheet,
                                       const std::vector<size_t>& positions) {
  std::vector<sql::FromTable> out;
  auto add = [&](size_t t) {
    if (t >= sheet.tableNames.size()) return;
    const std::string& name = sheet.tableNames[t];
    auto alias = sheet.aliasTables.find(name);
    out.push_back({name, alias == sheet.aliasTables.end() ? std::string() : alias->second});
  };
  if (positions.empty()) {
    for (size_t t = 0; t < sheet.tableNames.size(); ++t) add(t);
  } else {
    for (size_t t : positions) add(t);
  }
  return out;
}

const SheetColumn& extraColumn(const SheetData& sheet, const ResolvedRange& r) {
  return (*sheet.extraCols)[static_cast<size_t>(r.pos.column)];
}

RowWindow existingRows(int64_t first, int64_t last, size_t size) {
  // Rows count from 1; row 0 and below do not exist.
  int64_t begin = std::max<int64_t>(first, 1) - 1;
  if (last < 1 || static_cast<uint64_t>(begin) >= size) return {};
  size_t end = std::min<uint64_t>(static_cast<uint64_t>(last), size);
  if (static_cast<size_t>(begin) >= end) return {};
  return {static_cast<size_t>(begin), end};
}

CountAndOffset windowParams(int64_t first, int64_t last) {
  __int128 count = static_cast<__int128>(last) - first + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t clamped = count > kMax ? kMax : count < kMin ? kMin : static_cast<int64_t>(count);
  int64_t offset = first == kMin ? kMin : first - 1;
  return {clamped, offset};
}

std::vector<std::optional<std::string>> runPushedDown(SheetData& sheet,
                                                      const std::string& statement,
                                                      CountAndOffset params, size_t columns) {
  logDebug("Executing {} ({}, {})", statement, params.count, params.offset);
  if (!sheet.queryOneRow) throw std::logic_error("sheet has no database to run aggregates");
  auto values = sheet.queryOneRow(statement, params.count, params.offset);
  if (values.size() < columns) {
    throw std::runtime_error("aggregate query returned " + std::to_string(values.size()) +
                             " values, expected " + std::to_string(columns));
  }
  return values;
}

double databaseNumber(const std::optional<std::string>& value, std::string_view what) {
  if (!value) throw std::runtime_error("NULL result of " + std::string(what));
  auto number = parseFloat(*value);
  if (!number) throw std::runtime_error("result of " + std::string(what) + ": " + number.error());
  return *number;
}

}  // namespace dbsheet::formula::internal
