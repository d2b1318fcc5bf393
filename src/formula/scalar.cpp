// LEN, TRIM, CONCAT, LOWER, UPPER, AND, OR, NOT and TODAY: functions of
// single values, evaluated here on the values of the cells they name
// (TODAY asks the sheet once per evaluation context).
//
// TODAY is the database's current_date, not the server's clock: every
// process behind a balancer then agrees on the date, it follows the
// database's TimeZone setting like the dates the grid shows, and a filter
// written with current_date sees the same day. It is a date: it shows as
// YYYY-MM-DD, the way the grid shows a date column, TODAY()+1 is tomorrow
// and TODAY()-due the days since.
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "common/unicode.h"
#include "formula/eval.h"
#include "formula/internal.h"

namespace dbsheet::formula::internal {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Spreadsheet TRIM: no blanks at either end, and one between words.
std::string trimSpaces(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::optional<Result> callScalar(Evaluator& e, std::string_view upper, Args args) {
  const std::string name(upper);
  if (upper == "TODAY") {
    if (!args.empty()) return fail(wrongArgumentCount(name));
    if (!e.sheet.context.today) {
      if (!e.sheet.currentDate) throw std::logic_error("sheet has no database to read the date");
      e.sheet.context.today = e.sheet.currentDate();
    }
    if (auto day = dayFromIsoDate(*e.sheet.context.today)) return Value::date(*day);
    return Value::text_(*e.sheet.context.today);
  }
  const bool logic = upper == "AND" || upper == "OR" || upper == "NOT";
  const bool text = upper == "LEN" || upper == "TRIM" || upper == "CONCAT" || upper == "LOWER" ||
                    upper == "UPPER";
  if (!logic && !text) return std::nullopt;
  if (args.empty()) return fail(wrongArgumentCount(name));
  if (logic) {
    if (upper == "NOT" && args.size() != 1) return fail(wrongArgumentCount("NOT"));
    // Every condition is evaluated, as in a spreadsheet: an error in any
    // of them is the result.
    bool all = true, any = false;
    for (int arg : args) {
      auto v = e.eval(arg);
      if (!v) return fail(v.error());
      auto truth = toBool(*v);
      if (!truth) return fail(truth.error());
      all = all && *truth;
      any = any || *truth;
    }
    if (upper == "NOT") return Value::boolean(!all);
    return Value::boolean(upper == "AND" ? all : any);
  }
  if (upper == "CONCAT") {
    std::string out;
    for (int arg : args) {
      auto v = e.eval(arg);
      if (!v) return v;
      out += displayText(*v);
    }
    return Value::text_(std::move(out));
  }
  if (args.size() != 1) return fail(wrongArgumentCount(name));
  auto v = e.eval(args[0]);
  if (!v) return v;
  const std::string shown = displayText(*v);
  if (upper == "LEN") return Value::number_(static_cast<double>(characterCount(shown)));
  if (upper == "LOWER") return Value::text_(unicode::toLower(shown));
  if (upper == "UPPER") return Value::text_(unicode::toUpper(shown));
  return Value::text_(trimSpaces(shown));  // TRIM
}

}  // namespace dbsheet::formula::internal
