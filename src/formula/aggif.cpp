// SUMIF, COUNTIF and AVERAGEIF.
//
// The criterion is read once (criteria.h). Over extra columns each row's
// value is tested in memory; over database columns the sheet applies the
// criterion where the rows are (SheetData::aggregate), by the same rules.
// Among the rows of the range, those that meet the criterion count: the
// range's window is taken first.
#include <fmt/format.h>

#include "formula/criteria.h"
#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/internal.h"

namespace dbsheet::formula::internal {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// What both paths hand back to evalAggIf: count is the number of rows that met the condition, and
// an average is made from the pair only there. For COUNTIF over extra columns sum stays 0.
struct SumAndCount {
  double sum = 0;
  int64_t count = 0;
};

std::expected<SumAndCount, Error> aggregateExtra(Evaluator& e, std::string_view name,
                                                 const RangeArg& condRange,
                                                 const Criterion& criterion,
                                                 const RangeArg& sumRange) {
  auto conds = e.extraCells(condRange);
  if (!conds) return fail(conds.error());
  std::span<const SheetCell> sums;
  if (name != "COUNTIF") {
    auto s = e.extraCells(sumRange);
    if (!s) return fail(s.error());
    sums = *s;
  }
  SumAndCount acc;
  for (size_t i = 0; i < conds->size(); ++i) {
    const SheetCell& cell = (*conds)[i];
    // A cell showing an error meets no criterion.
    if (!cell.error.empty() || !criterionMet(criterion, cellValue(cell))) continue;
    if (name == "COUNTIF") {
      ++acc.count;
      continue;
    }
    // A sum column shorter than the condition column has empty cells there.
    if (i >= sums.size()) continue;
    if (!sums[i].error.empty()) return fail(Error(sums[i].error, sums[i].value));
    const Value v = cellValue(sums[i]);
    if (!v.isNumber()) continue;  // texts and blanks are not summed, as in spreadsheets
    acc.sum += v.number;
    ++acc.count;
  }
  return acc;
}

}  // namespace

std::optional<Result> callAggregateIf(Evaluator& e, std::string_view name, Args args) {
  if (name != "SUMIF" && name != "COUNTIF" && name != "AVERAGEIF") return std::nullopt;
  if (args.size() != 2 && args.size() != 3) return fail(wrongArgumentCount(name));
  const std::string badRange = "invalid range in " + std::string(name);
  auto condRange = e.rangeOf(args[0]);
  if (!condRange) return fail(Error(badRange));
  if (!*condRange) return fail(condRange->error());
  auto criterionValue = e.eval(args[1]);
  if (!criterionValue) return fail(criterionValue.error());
  const Criterion criterion = parseCriterion(*criterionValue);
  auto sumRange = args.size() == 3 ? e.rangeOf(args[2]) : condRange;
  if (!sumRange) return fail(Error(badRange));
  if (!*sumRange) return fail(sumRange->error());
  const RangeArg& cond = **condRange;
  // As spreadsheets have it, the sum range is as many rows as the
  // condition range from its own first row: row k of the one goes with
  // row k of the other, whatever their sizes.
  RangeArg sum = **sumRange;
  const int64_t span = cond.last - cond.first;
  sum.last = cond.last == kOpenEnd || sum.first > kOpenEnd - span ? kOpenEnd : sum.first + span;

  if (cond.isExtra() != sum.isExtra()) {
    return fail(fmt::format("cannot combine database and spreadsheet ranges in {}", name));
  }
  // The database computes one window of rows for both columns.
  if (!cond.isExtra() && cond.first != sum.first) {
    return fail(fmt::format("condition rage ({}) and sum range ({}) must be aligned", cond.text,
                            (**sumRange).text));
  }

  std::expected<SumAndCount, Error> acc;
  if (cond.isExtra()) {
    acc = aggregateExtra(e, name, cond, criterion, sum);
  } else {
    auto values =
        e.aggregate({.kind = name == "COUNTIF" ? AggregateKind::kCountIf : AggregateKind::kSumIf,
                     .column = sum.pos,
                     .first = cond.first,
                     .last = cond.last,
                     .conditionColumn = cond.pos,
                     .criterion = criterion});
    if (!values) return fail(values.error());
    acc = SumAndCount{values->value.value_or(0), values->count};
  }
  if (!acc) return fail(acc.error());

  if (name == "SUMIF") return numberResult(acc->sum);
  if (name == "COUNTIF") return Value::number_(static_cast<double>(acc->count));
  if (acc->count > 0) return numberResult(acc->sum / static_cast<double>(acc->count));
  return fail(Error("no row meets the condition", kDivisionByZero));
}

}  // namespace dbsheet::formula::internal
