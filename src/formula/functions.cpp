// Built-in functions: dispatch, the associative aggregates, AVERAGE, IF and
// its comparison, and REGEXMATCH.
//
// An aggregate over a database column is not folded from the loaded page of
// rows: the sheet is asked for it (SheetData::aggregate), and computes it
// over the range's rows where they are. Over an extra column the cells are
// folded here.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/cache.h"
#include "common/log.h"
#include "common/unicode.h"
#include "formula/eval.h"
#include "formula/internal.h"

namespace dbsheet::formula::internal {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Compiled REGEXMATCH patterns by pattern text, shared by concurrent
// requests (a compiled RE2 is safe to match from several threads). A filled
// column uses the same pattern on every row, so each load would otherwise
// compile it once per cell.
std::shared_ptr<const RE2> compiledPattern(const std::string& pattern) {
  static SharedCache<RE2> cache(256, 1024);
  return cache.get(pattern, [&] {
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_shared<const RE2>(pattern, options);
  });
}

// The larger of two values; not-a-number wins, and +0 is larger than -0.
double larger(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double smaller(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// The value of an expression argument of an aggregate, as a number.
std::expected<double, Error> numericArgument(SheetData& sheet, Argument arg) {
  auto value = evalTokens(sheet, std::move(arg));
  if (!value) return fail(value.error());
  if (!value->isNumeric) return fail("invalid non-numeric argument to SUM: " + value->tValue);
  return value->tFloat;
}

// The aggregate `kind` over the window of a resolved database range.
AggregateQuery windowQuery(AggregateKind kind, const ResolvedRange& r) {
  return {.kind = kind,
          .column = r.pos,
          .columnName = r.range.column,
          .first = r.range.first,
          .last = r.range.last};
}

const std::map<std::string, AssociativeFunc, std::less<>>& associativeFuncs() {
  static const std::map<std::string, AssociativeFunc, std::less<>> funcs = {
      {"SUM", {AggregateKind::kSum, [](double a, double b) { return a + b; }, 0}},
      {"MAX", {AggregateKind::kMax, larger, -std::numeric_limits<double>::max()}},
      {"MIN", {AggregateKind::kMin, smaller, std::numeric_limits<double>::max()}},
      {"PRODUCT", {AggregateKind::kProduct, [](double a, double b) { return a * b; }, 1}},
  };
  return funcs;
}

}  // namespace

Result evalFunction(SheetData& sheet, std::string_view name, std::vector<Argument> arguments) {
  // "@" is the implicit-intersection mark spreadsheets write before a
  // function; over one cell per row it changes nothing.
  if (name.starts_with('@')) name.remove_prefix(1);
  std::string upper = unicode::toUpper(name);
  const auto& funcs = associativeFuncs();
  if (auto it = funcs.find(upper); it != funcs.end()) {
    return evalAssociativeFunc(sheet, it->second, std::move(arguments));
  }
  if (upper == "IF") return evalIf(sheet, std::move(arguments));
  if (isMathFunction(upper)) return evalMath(sheet, upper, std::move(arguments));
  if (isScalarFunction(upper)) return evalScalar(sheet, upper, std::move(arguments));
  if (upper == "AVERAGE") return evalAverage(sheet, std::move(arguments));
  if (upper == "COUNT" || upper == "COUNTA") return evalCount(sheet, upper, std::move(arguments));
  if (upper == "REGEXMATCH") return evalRegexMatch(sheet, std::move(arguments));
  if (upper == "SUMIF" || upper == "COUNTIF" || upper == "AVERAGEIF") {
    return evalAggIf(sheet, upper, std::move(arguments));
  }
  return fail(Error("unsupported function: " + upper, kNameError));
}

// Hands `add` the number of every cell with a value in the window of an
// extra column (rows past the column's last cell do not exist). Returns the
// number reader's message for a cell whose text is not a number.
template <typename F>
std::optional<Error> eachExtraNumber(const SheetData& sheet, const ResolvedRange& r, F&& add) {
  const auto& cells = extraColumn(sheet, r).cells;
  auto rows = existingRows(r.range.first, r.range.last, cells.size());
  for (size_t i = rows.begin; i < rows.end; ++i) {
    if (sheet.prepareExtraCell && !sheet.prepareExtraCell(static_cast<size_t>(r.pos.column), i))
      continue;
    if (!cells[i].error.empty()) return Error(cells[i].error, cells[i].value);
    if (!cells[i].notNull) continue;
    auto number = parseFloat(cells[i].value);
    if (!number) return number.error();
    add(*number);
  }
  return std::nullopt;
}

Result evalAssociativeFunc(SheetData& sheet, const AssociativeFunc& row,
                           std::vector<Argument> arguments) {
  double acc = row.initialVal;
  bool any = false;  // a value was folded in; MAX and MIN of none are 0
  for (Argument& arg : arguments) {
    double part = row.initialVal;
    if (isRangeArgument(arg)) {
      auto r = resolveRange(sheet, arg[0].tValue);
      if (!r) return fail(r.error());
      if (r->isExtra()) {
        auto err = eachExtraNumber(sheet, *r, [&](double n) {
          part = row.localFunc(part, n);
          any = true;
        });
        if (err) return fail(*err);
      } else {
        auto values = aggregate(sheet, windowQuery(row.kind, *r));
        if (!values) return fail(values.error());
        if (!values->value) continue;  // the window holds no values
        part = *values->value;
        any = true;
      }
    } else {
      auto number = numericArgument(sheet, std::move(arg));
      if (!number) return fail(number.error());
      part = *number;
      any = true;
    }
    acc = row.localFunc(acc, part);
  }
  if (!any && (row.kind == AggregateKind::kMax || row.kind == AggregateKind::kMin)) {
    return fromFloat(0);
  }
  return fromFloat(acc);
}

Result evalAverage(SheetData& sheet, std::vector<Argument> arguments) {
  double sum = 0;
  int64_t count = 0;
  for (Argument& arg : arguments) {
    if (!isRangeArgument(arg)) {
      auto number = numericArgument(sheet, std::move(arg));
      if (!number) return fail(number.error());
      sum += *number;
      ++count;
      continue;
    }
    auto r = resolveRange(sheet, arg[0].tValue);
    if (!r) return fail(r.error());
    if (r->isExtra()) {
      auto err = eachExtraNumber(sheet, *r, [&](double n) {
        sum += n;
        ++count;
      });
      if (err) return fail(*err);
      continue;
    }
    // The sheet's rows, as SUM reads them; an empty cell (NULL, or no row of
    // a joined table) is no value and does not count.
    auto values = aggregate(sheet, windowQuery(AggregateKind::kSumAndCount, *r));
    if (!values) return fail(values.error());
    if (values->value) sum += *values->value;
    count += values->count;
  }
  if (count == 0) return fail(Error("an average of no values", kDivisionByZero));
  return fromFloat(sum / static_cast<double>(count));
}

Result evalCount(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments) {
  const bool any = upper == "COUNTA";  // else numbers only
  if (arguments.size() == 1 && arguments[0].empty()) return fail(wrongArgumentCount(upper));
  int64_t count = 0;
  for (Argument& arg : arguments) {
    if (!isRangeArgument(arg)) {
      // A value written as an argument counts as a spreadsheet counts it:
      // COUNTA anything, an error included; COUNT a number, a truth value
      // or a text that reads as a number, and never an error.
      auto value = evalTokens(sheet, std::move(arg));
      if (any) {
        ++count;
      } else if (value && (value->isNumeric || value->isBool || value->tSubType == kLogical ||
                           parseFloat(value->tValue))) {
        ++count;
      }
      continue;
    }
    auto r = resolveRange(sheet, arg[0].tValue);
    if (!r) return fail(r.error());
    if (r->isExtra()) {
      // In a range only numbers count for COUNT; COUNTA counts every cell
      // that shows something, errors included.
      const auto& cells = extraColumn(sheet, *r).cells;
      auto rows = existingRows(r->range.first, r->range.last, cells.size());
      for (size_t i = rows.begin; i < rows.end; ++i) {
        if (sheet.prepareExtraCell &&
            !sheet.prepareExtraCell(static_cast<size_t>(r->pos.column), i))
          continue;
        const SheetCell& cell = cells[i];
        if (any ? cell.notNull : cell.error.empty() && fromString(cell.value).isNumeric) ++count;
      }
      continue;
    }
    auto values = aggregate(
        sheet, windowQuery(any ? AggregateKind::kCountValues : AggregateKind::kCountNumbers, *r));
    if (!values) return fail(values.error());
    count += values->count;
  }
  return fromFloat(static_cast<double>(count));
}

Result evalIf(SheetData& sheet, std::vector<Argument> arguments) {
  if (arguments.size() != 3) return fail(wrongArgumentCount("IF"));
  auto condition = evalLogicalExpression(sheet, std::move(arguments[0]));
  if (!condition) return fail(condition.error());
  return evalTokens(sheet, std::move(arguments[*condition ? 1 : 2]));
}

std::expected<bool, Error> evalLogicalExpression(SheetData& sheet, std::vector<Token> tokens) {
  std::optional<size_t> opAt;
  int64_t depth = 0;  // comparisons inside calls and groups are theirs
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].tSubType == kStart) ++depth;
    if (tokens[i].tSubType == kStop) --depth;
    if (depth != 0 || tokens[i].tSubType != kLogical || tokens[i].tType != kOperatorInfix) continue;
    if (opAt) {
      return fail(Error("multiple logical operators in single expression", kParseError));
    }
    opAt = i;
  }
  if (!opAt) {
    // A value as a condition, as spreadsheets read it: a truth value, TRUE
    // or FALSE, or a number (true unless 0).
    auto value = evalTokens(sheet, std::move(tokens));
    if (!value) return fail(value.error());
    if (value->isBool) return value->tBool;
    if (value->isNumeric) return value->tFloat != 0;
    std::string upper = unicode::toUpper(value->tValue);
    if (upper == "TRUE" || upper == "FALSE") return upper == "TRUE";
    return fail("not a logical expression");
  }

  // Both sides are reduced in place; the operator ends the left one.
  size_t leftEnd = *opAt;
  auto left = reduceWindow(sheet, tokens, 0, leftEnd);
  if (!left) return fail(left.error());
  const std::string op = std::move(tokens[leftEnd].tValue);
  size_t rightEnd = tokens.size();
  auto right = reduceWindow(sheet, tokens, leftEnd + 1, rightEnd);
  if (!right) return fail(right.error());

  if (op == "=" || op == "<>") {
    bool equal = false;
    if (left->isNumeric && right->isNumeric) equal = left->tFloat == right->tFloat;
    if (!left->isNumeric && !right->isNumeric) equal = left->tValue == right->tValue;
    return op == "=" ? equal : !equal;
  }
  if (!left->isNumeric) return fail("non-numeric arugment to " + op + ": " + left->tValue);
  if (!right->isNumeric) return fail("non-numeric arugment to " + op + ": " + right->tValue);
  double a = left->tFloat, b = right->tFloat;  // comparisons with NaN are false
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  return fail("unsupported logical operator: " + op);
}

Result evalRegexMatch(SheetData& sheet, std::vector<Argument> arguments) {
  if (arguments.size() != 2) return fail(wrongArgumentCount("REGEXMATCH"));
  auto text = evalTokens(sheet, std::move(arguments[0]));
  if (!text) return text;
  if (text->isNumeric) return fail("only text can be searched with REGEXMATCH");
  auto pattern = evalTokens(sheet, std::move(arguments[1]));
  if (!pattern) return pattern;
  if (pattern->isNumeric) return fail("invalid regex");

  auto re = compiledPattern(pattern->tValue);
  if (!re->ok()) return fail(re->error());
  return fromBool(RE2::PartialMatch(text->tValue, *re));
}

}  // namespace dbsheet::formula::internal
