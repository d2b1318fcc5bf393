// Range resolution, row windows and the way to the sheet's aggregates,
// shared by the aggregate functions.
#include "formula/internal.h"

#include <stdexcept>

namespace dbsheet::formula::internal {

// The size test comes first because "()" yields an empty list, where arg[0] would not exist.
bool isRangeArgument(const Argument& arg) { return arg.size() == 1 && arg[0].tSubType == kRange; }

std::expected<ResolvedRange, Error> resolveRange(const SheetData& sheet,
                                                 std::string_view reference) {
  // A parse failure is wrapped here with kRefError, while a failed column lookup passes on its own
  // error unchanged.
  auto range = parseRange(reference);
  if (!range) return std::unexpected(Error(range.error(), kRefError));
  auto pos = tableAndColIndex(sheet, range->column);
  if (!pos) return std::unexpected(pos.error());
  return ResolvedRange{std::string(reference), *std::move(range), *pos};
}

// Only for ranges where isExtra() holds: pos.column then indexes extraCols, and neither that nor
// the pointer is checked here.
const SheetColumn& extraColumn(const SheetData& sheet, const ResolvedRange& r) {
  return (*sheet.extraCols)[static_cast<size_t>(r.pos.column)];
}

// Rows 0..5 over 3 cells give [0, 3); reversed rows 4..2 over 10 cells give begin 3, end 2 and so
// an empty window.
RowWindow existingRows(int64_t first, int64_t last, size_t size) {
  // Rows count from 1; row 0 and below do not exist.
  int64_t begin = std::max<int64_t>(first, 1) - 1;
  // Testing `last` before the cast below matters: a negative value would turn into a huge unsigned
  // one and select everything to the column's end.
  if (last < 1 || static_cast<uint64_t>(begin) >= size) return {};
  size_t end = std::min<uint64_t>(static_cast<uint64_t>(last), size);
  if (static_cast<size_t>(begin) >= end) return {};
  return {static_cast<size_t>(begin), end};
}

// A missing callback throws instead of returning an Error, which IFERROR would replace like any
// formula error.
std::expected<AggregateValues, Error> aggregate(SheetData& sheet, const AggregateQuery& query) {
  if (!sheet.aggregate) throw std::logic_error("sheet has no database to run aggregates");
  return sheet.aggregate(query);
}

}  // namespace dbsheet::formula::internal
