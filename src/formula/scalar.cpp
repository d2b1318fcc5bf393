// LEN, TRIM, CONCAT, LOWER, UPPER, AND, OR, NOT, IFERROR and TODAY:
// functions of single values, evaluated here on the values of the cells they
// name (TODAY asks the sheet once per evaluation context).
//
// TODAY is the database's current_date, not the server's clock: every
// process behind a balancer then agrees on the date, it follows the
// database's TimeZone setting like the dates the grid shows, and a filter
// written with current_date sees the same day. It shows as YYYY-MM-DD text,
// the way the grid shows a date column, since the grid has no number
// formats that would show a serial number as a date.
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

bool isScalarFunction(std::string_view upper) {
  return upper == "LEN" || upper == "TRIM" || upper == "CONCAT" || upper == "LOWER" ||
         upper == "UPPER" || upper == "AND" || upper == "OR" || upper == "NOT" ||
         upper == "IFERROR" || upper == "TODAY";
}

Result evalScalar(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments) {
  const std::string name(upper);
  const bool none = arguments.size() == 1 && arguments[0].empty();
  if (upper == "TODAY") {
    if (!none) return fail(wrongArgumentCount(name));
    if (!sheet.context.today) {
      if (!sheet.currentDate) throw std::logic_error("sheet has no database to read the date");
      sheet.context.today = sheet.currentDate();
    }
    return fromString(*sheet.context.today);
  }
  if (none) return fail(wrongArgumentCount(name));
  if (upper == "IFERROR") {
    if (arguments.size() != 2) return fail(wrongArgumentCount("IFERROR"));
    auto value = evalTokens(sheet, std::move(arguments[0]));
    if (value) return value;
    return evalTokens(sheet, std::move(arguments[1]));
  }
  if (upper == "AND" || upper == "OR" || upper == "NOT") {
    if (upper == "NOT" && arguments.size() != 1) return fail(wrongArgumentCount("NOT"));
    // Every condition is evaluated, as in a spreadsheet: an error in any
    // of them is the result.
    bool all = true, any = false;
    for (Argument& arg : arguments) {
      auto truth = evalLogicalExpression(sheet, std::move(arg));
      if (!truth) return fail(truth.error());
      all = all && *truth;
      any = any || *truth;
    }
    if (upper == "NOT") return fromBool(!all);
    return fromBool(upper == "AND" ? all : any);
  }
  if (upper == "CONCAT") {
    std::string out;
    for (Argument& arg : arguments) {
      auto value = evalTokens(sheet, std::move(arg));
      if (!value) return value;
      out += value->tValue;
    }
    return fromString(out);
  }
  if (arguments.size() != 1) return fail(wrongArgumentCount(name));
  auto value = evalTokens(sheet, std::move(arguments[0]));
  if (!value) return value;
  if (upper == "LEN") return fromFloat(static_cast<double>(characterCount(value->tValue)));
  if (upper == "LOWER") return fromString(unicode::toLower(value->tValue));
  if (upper == "UPPER") return fromString(unicode::toUpper(value->tValue));
  return fromString(trimSpaces(value->tValue));  // TRIM
}

}  // namespace dbsheet::formula::internal
