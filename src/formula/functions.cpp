// Built-in functions: dispatch, the aggregates (SUM, MAX, MIN, PRODUCT,
// AVERAGE, COUNT, COUNTA), IF, IFERROR, IFNA and REGEXMATCH.
//
// An aggregate over a database column is not folded from the loaded page of
// rows: the sheet is asked for it (SheetData::aggregate), and computes it
// over the range's rows where they are. Over an extra column the cells are
// folded here. As in spreadsheets, a range gives its numbers (and dates)
// and leaves out texts, truth values and empty cells, while a value written
// as an argument counts as the number it stands for ("5", TRUE).
#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/cache.h"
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

// The folding of one aggregate: its values in, its result out.
struct Fold {
  AggregateKind kind;
  double acc = 0;
  int64_t count = 0;
  bool allDates = true;  // every value folded was a date

  void add(double v, bool date) {
    if (count == 0) {
      acc = v;
    } else if (kind == AggregateKind::kSum || kind == AggregateKind::kSumAndCount) {
      acc += v;
    } else if (kind == AggregateKind::kProduct) {
      acc *= v;
    } else if (kind == AggregateKind::kMax) {
      acc = std::max(acc, v);
    } else {
      acc = std::min(acc, v);
    }
    ++count;
    allDates = allDates && date;
  }
  // A database window's part: its value and how many values made it.
  void addPart(const AggregateValues& part, int64_t values) {
    if (!part.value) return;
    if (kind == AggregateKind::kSumAndCount) {
      acc = count == 0 ? *part.value : acc + *part.value;
      count += values;
      allDates = allDates && part.dates;
      return;
    }
    add(*part.value, part.dates);
  }
  Result result(std::string_view name) const {
    if (kind == AggregateKind::kSumAndCount) {
      if (count == 0) return fail(Error("an average of no values", kDivisionByZero));
      auto avg = numberResult(acc / static_cast<double>(count));
      if (avg && allDates) return Value::date(avg->number);
      return avg;
    }
    if (count == 0) return Value::number_(0);  // MAX, MIN, PRODUCT of nothing, as spreadsheets
    auto r = numberResult(acc);
    if (r && allDates && kind != AggregateKind::kSum && kind != AggregateKind::kProduct) {
      return Value::date(r->number);
    }
    (void)name;
    return r;
  }
};

// SUM, MAX, MIN, PRODUCT and AVERAGE.
Result aggregateFunction(Evaluator& e, std::string_view name, AggregateKind kind, Args args) {
  if (args.empty()) return fail(wrongArgumentCount(name));
  Fold fold{kind};
  for (int arg : args) {
    if (auto range = e.rangeOf(arg)) {
      if (!*range) return fail(range->error());
      const RangeArg& r = **range;
      if (r.isExtra()) {
        auto stop = e.eachExtraValue(r, [&](const Value& v) -> std::optional<Error> {
          if (v.isNumber()) fold.add(v.number, v.type == Type::kDate);
          return std::nullopt;
        });
        if (stop) return fail(*stop);
        continue;
      }
      auto part = e.aggregate({.kind = kind, .column = r.pos, .first = r.first, .last = r.last});
      if (!part) return fail(part.error());
      fold.addPart(*part, part->count);
      continue;
    }
    auto v = e.eval(arg);
    if (!v) return fail(v.error());
    if (v->type == Type::kText && !numberFromText(v->text) && !dayFromIsoDate(v->text)) {
      return fail("invalid non-numeric argument to " + std::string(name) + ": " + v->text);
    }
    auto n = toNumber(*v);
    if (!n) return fail(n.error());
    fold.add(*n, v->type == Type::kDate);
  }
  return fold.result(name);
}

// COUNT (numbers) or COUNTA (values that are not empty), as spreadsheets
// count: in a range COUNT counts only numbers and dates, as an argument
// also a truth value or a text that reads as a number; COUNTA counts
// errors too.
Result count(Evaluator& e, std::string_view name, Args args) {
  const bool any = name == "COUNTA";
  if (args.empty()) return fail(wrongArgumentCount(name));
  int64_t n = 0;
  for (int arg : args) {
    if (auto range = e.rangeOf(arg)) {
      if (!*range) return fail(range->error());
      const RangeArg& r = **range;
      if (r.isExtra()) {
        auto stop = e.eachExtraCell(r, [&](const SheetCell& cell) {
          if (any ? cell.notNull : cell.error.empty() && cellValue(cell).isNumber()) ++n;
        });
        if (stop) return fail(*stop);
        continue;
      }
      auto part =
          e.aggregate({.kind = any ? AggregateKind::kCountValues : AggregateKind::kCountNumbers,
                       .column = r.pos,
                       .first = r.first,
                       .last = r.last});
      if (!part) return fail(part.error());
      n += part->count;
      continue;
    }
    auto v = e.eval(arg);
    if (any) {
      ++n;
    } else if (v && (v->isNumber() || v->type == Type::kBool ||
                     (v->type == Type::kText && numberFromText(v->text)))) {
      ++n;
    }
  }
  return Value::number_(static_cast<double>(n));
}

Result ifFunction(Evaluator& e, Args args) {
  if (args.size() < 2 || args.size() > 3) return fail(wrongArgumentCount("IF"));
  auto cond = e.eval(args[0]);
  if (!cond) return cond;
  auto truth = toBool(*cond);
  if (!truth) return fail(truth.error());
  if (*truth) return e.eval(args[1]);
  if (args.size() == 2) return Value::boolean(false);
  return e.eval(args[2]);
}

// IFERROR and IFNA: the first argument, or the second in its place when
// the first is an error (IFNA: only #N/A).
Result ifError(Evaluator& e, std::string_view name, Args args) {
  if (args.size() != 2) return fail(wrongArgumentCount(name));
  auto v = e.eval(args[0]);
  if (v || (name == "IFNA" && v.error().code != kNotAvailable)) return v;
  return e.eval(args[1]);
}

Result regexMatch(Evaluator& e, Args args) {
  if (args.size() != 2) return fail(wrongArgumentCount("REGEXMATCH"));
  auto text = e.eval(args[0]);
  if (!text) return text;
  if (text->type != Type::kText && text->type != Type::kEmpty) {
    return fail("only text can be searched with REGEXMATCH");
  }
  auto pattern = e.eval(args[1]);
  if (!pattern) return pattern;
  if (pattern->type != Type::kText) return fail("invalid regex");

  auto re = compiledPattern(pattern->text);
  if (!re->ok()) return fail(re->error());
  return Value::boolean(RE2::PartialMatch(text->text, *re));
}

}  // namespace

std::expected<std::span<const SheetCell>, Error> Evaluator::extraCells(const RangeArg& r) {
  const auto& cells = (*sheet.extraCols)[static_cast<size_t>(r.pos.column)].cells;
  // Rows past the column's last cell do not exist.
  const auto begin = static_cast<size_t>(std::min<uint64_t>(r.first - 1, cells.size()));
  const auto end = static_cast<size_t>(std::min<uint64_t>(r.last, cells.size()));
  if (begin >= end) return std::span<const SheetCell>();
  if (sheet.prepareExtraCells &&
      !sheet.prepareExtraCells(static_cast<size_t>(r.pos.column), begin, end)) {
    return fail(circularReference());
  }
  return std::span<const SheetCell>(cells).subspan(begin, end - begin);
}

std::optional<Error> Evaluator::eachExtraCell(const RangeArg& r,
                                              const std::function<void(const SheetCell&)>& each) {
  auto cells = extraCells(r);
  if (!cells) return cells.error();
  for (const SheetCell& cell : *cells) each(cell);
  return std::nullopt;
}

std::optional<Error> Evaluator::eachExtraValue(
    const RangeArg& r, const std::function<std::optional<Error>(const Value&)>& each) {
  auto cells = extraCells(r);
  if (!cells) return cells.error();
  for (const SheetCell& cell : *cells) {
    // A cell showing an error passes it on, as in a spreadsheet.
    if (!cell.error.empty()) return Error(cell.error, cell.value);
    if (auto stop = each(cellValue(cell))) return stop;
  }
  return std::nullopt;
}

Result callFunction(Evaluator& e, std::string_view name, Args args) {
  if (name == "SUM") return aggregateFunction(e, name, AggregateKind::kSum, args);
  if (name == "MAX") return aggregateFunction(e, name, AggregateKind::kMax, args);
  if (name == "MIN") return aggregateFunction(e, name, AggregateKind::kMin, args);
  if (name == "PRODUCT") return aggregateFunction(e, name, AggregateKind::kProduct, args);
  if (name == "AVERAGE") return aggregateFunction(e, name, AggregateKind::kSumAndCount, args);
  if (name == "COUNT" || name == "COUNTA") return count(e, name, args);
  if (name == "IF") return ifFunction(e, args);
  if (name == "IFERROR" || name == "IFNA") return ifError(e, name, args);
  if (name == "REGEXMATCH") return regexMatch(e, args);
  if (auto r = callMath(e, name, args)) return *r;
  if (auto r = callScalar(e, name, args)) return *r;
  if (auto r = callAggregateIf(e, name, args)) return *r;
  return fail(Error("unsupported function: " + std::string(name), kNameError));
}

}  // namespace dbsheet::formula::internal
