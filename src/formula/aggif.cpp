// SUMIF, COUNTIF and AVERAGEIF.
//
// Over extra columns each row's condition is tested with the formula engine
// itself: the cell's text and the condition text make a small formula
// (5 and ">3" give =5>3) that goes through evalLogicalExpression. Over
// database columns the sheet applies the condition (SheetData::aggregate).
#include <fmt/format.h>

#include "common/log.h"
#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/internal.h"

namespace dbsheet::formula::internal {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// A named string, so that the choice of condValue below binds a reference to either a cell's text
// or this one, without copying the text for each row.
const std::string kNoText;

// What both paths hand back to evalAggIf: count is the number of rows that met the condition, and
// an average is made from the pair only there. For COUNTIF over extra columns sum stays 0.
struct SumAndCount {
  double sum = 0;
  int64_t count = 0;
};

// Walks the condition column row by row, using the same index for the sum column; this holds only
// because evalAggIf has already refused ranges with different first or last rows.
std::expected<SumAndCount, Error> aggregateExtra(SheetData& sheet, std::string_view name,
                                                 const ResolvedRange& condRange,
                                                 const std::string& condition,
                                                 const ResolvedRange& sumRange) {
  SumAndCount acc;
  const auto& condCells = extraColumn(sheet, condRange).cells;
  const auto& sumCells = extraColumn(sheet, sumRange).cells;
  // The loop reads condCells[i] without a check, so the end must stay within the condition
  // column's size. The sum column may be shorter and is checked where it is read.
  auto rows = existingRows(condRange.range.first, condRange.range.last, condCells.size());
  // A criterion without an operator means "equal to it", as in spreadsheets.
  const bool equality =
      !condition.starts_with('=') && !condition.starts_with('<') && !condition.starts_with('>');
  const Token wanted = fromString(condition);
  for (size_t i = rows.begin; i < rows.end; ++i) {
    // A cell evaluated after the one asking reads as empty.
    auto visible = [&](const ResolvedRange& r) {
      // Without the hook every cell counts as visible.
      return !sheet.prepareExtraCell ||
             sheet.prepareExtraCell(static_cast<size_t>(r.pos.column), i);
    };
    const std::string& condValue = visible(condRange) ? condCells[i].value : kNoText;
    const bool sumVisible = visible(sumRange);
    if (equality) {
      Token cell = fromString(condValue);
      // Two numbers are compared by value, so differently written texts of one number match;
      // otherwise the texts must be identical.
      bool equal = cell.isNumeric && wanted.isNumeric ? cell.tFloat == wanted.tFloat
                                                      : cell.tValue == wanted.tValue;
      if (!equal) continue;
    } else {
      std::string test = "=" + condValue + condition;
      auto outcome = evalLogicalExpression(sheet, parseFormula(test));
      if (!outcome) {
        // One row that cannot be evaluated fails the whole call, keeping the inner error's code,
        // rather than being skipped.
        return fail(Error(fmt::format("error evaluating {} condition {}: {}", name, test,
                                      outcome.error().message),
                          outcome.error().code));
      }
      logDebug("Evaluated condition {}: {}", test, *outcome);
      if (!*outcome) continue;
    }
    ++acc.count;
    // COUNTIF leaves before the sum cell is parsed, so text in a counted row is no error.
    if (name == "COUNTIF") continue;
    // A sum column shorter than the condition column reads as empty cells
    // there, which are not numbers.
    std::string_view text =
        i < sumCells.size() && sumVisible ? std::string_view(sumCells[i].value) : "";
    auto number = parseFloat(text);
    if (!number) {
      // Indexes start at 0 and sheet rows at 1: index 4 of column B is reported as B5.
      return fail(fmt::format("non-numeric value in sum: {} (from {}{})", text,
                              sumRange.range.column, i + 1));
    }
    acc.sum += *number;
  }
  return acc;
}

std::expected<SumAndCount, Error> aggregateDatabase(SheetData& sheet, std::string_view name,
                                                    const ResolvedRange& condRange,
                                                    const std::string& condition,
                                                    const ResolvedRange& sumRange) {
  // AVERAGEIF asks for kSumIf as well, since the answer carries the sum and the count together.
  auto values =
      aggregate(sheet, {.kind = name == "COUNTIF" ? AggregateKind::kCountIf : AggregateKind::kSumIf,
                        .column = sumRange.pos,
                        .columnName = sumRange.range.column,
                        .first = condRange.range.first,
                        .last = condRange.range.last,
                        .conditionColumn = condRange.pos,
                        .conditionColumnName = condRange.range.column,
                        .condition = condition});
  if (!values) return fail(values.error());
  // A missing sum is taken as 0.
  return SumAndCount{values->value.value_or(0), values->count};
}

}  // namespace

// Checks the arguments, resolves both ranges, gets a sum and a count from one of the two paths,
// and derives the answer by name.
Result evalAggIf(SheetData& sheet, std::string_view name, std::vector<Argument> arguments) {
  if (arguments.size() != 2 && arguments.size() != 3) {
    return fail(wrongArgumentCount(name));
  }
  if (!isRangeArgument(arguments[0])) return fail("invalid range in SUMIF");
  // The condition is itself an expression, evaluated once before any row is read; its text is what
  // the rows are tested against.
  auto condValue = evalTokens(sheet, arguments[1]);
  if (!condValue) return condValue;
  const std::string& condition = condValue->tValue;
  // With two arguments the tested cells are also the ones summed.
  const Argument& sumArg = arguments.size() == 3 ? arguments[2] : arguments[0];
  if (!isRangeArgument(sumArg)) return fail("invalid range in SUMIF");

  auto condRange = resolveRange(sheet, arguments[0][0].tValue);
  if (!condRange) return fail(condRange.error());
  auto sumRange = resolveRange(sheet, sumArg[0].tValue);
  if (!sumRange) return fail(sumRange.error());

  // Only the rows must agree, not the columns: A1:A5 goes with B1:B5 but not with B2:B6.
  if (condRange->range.first != sumRange->range.first ||
      condRange->range.last != sumRange->range.last) {
    return fail(fmt::format("condition rage ({}) and sum range ({}) must be aligned",
                            condRange->text, sumRange->text));
  }
  if (condRange->isExtra() != sumRange->isExtra()) {
    return fail(fmt::format("cannot combine database and spreadsheet ranges in {}", name));
  }

  auto acc = condRange->isExtra()
                 ? aggregateExtra(sheet, name, *condRange, condition, *sumRange)
                 : aggregateDatabase(sheet, name, *condRange, condition, *sumRange);
  if (!acc) return fail(acc.error());

  if (name == "SUMIF") return fromFloat(acc->sum);
  if (name == "COUNTIF") return fromFloat(static_cast<double>(acc->count));
  // Only AVERAGEIF gets here: a sum of 12 over 3 rows gives 4, and no matching row gives a
  // division by zero error, where the other two return their totals.
  if (acc->count > 0) return fromFloat(acc->sum / static_cast<double>(acc->count));
  return fail(Error("no row meets the condition", kDivisionByZero));
}

}  // namespace dbsheet::formula::internal
