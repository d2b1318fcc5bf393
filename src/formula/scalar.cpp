// LEN, TRIM, CONCAT, AND, OR, NOT and IFERROR: functions of single values,
// evaluated here on the values of the cells they name.
#include <string>

#include "common/text.h"
#include "formula/eval.h"

namespace dbsheet::formula {
namespace {

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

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
  return upper == "LEN" || upper == "TRIM" || upper == "CONCAT" || upper == "AND" ||
         upper == "OR" || upper == "NOT" || upper == "IFERROR";
}

Result evalScalar(SheetData& sheet, std::string_view upper, std::vector<Argument> arguments) {
  const std::string name(upper);
  const bool none = arguments.size() == 1 && arguments[0].empty();
  if (none) return fail("wrong number of arguments for " + name);
  if (upper == "IFERROR") {
    if (arguments.size() != 2) return fail("wrong number of arguments for IFERROR");
    auto value = evalTokens(sheet, std::move(arguments[0]));
    if (value) return value;
    return evalTokens(sheet, std::move(arguments[1]));
  }
  if (upper == "AND" || upper == "OR" || upper == "NOT") {
    if (upper == "NOT" && arguments.size() != 1) return fail("wrong number of arguments for NOT");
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
  if (arguments.size() != 1) return fail("wrong number of arguments for " + name);
  auto value = evalTokens(sheet, std::move(arguments[0]));
  if (!value) return value;
  if (upper == "LEN") return fromFloat(static_cast<double>(characterCount(value->tValue)));
  return fromString(trimSpaces(value->tValue));  // TRIM
}

}  // namespace dbsheet::formula
