// ROUND, ROUNDUP, ROUNDDOWN, INT, ABS and MOD, with spreadsheet results.
//
// Rounding works on the decimal digits a spreadsheet shows (15 significant
// ones, see formatFloat), not on the binary value: 2.675 is stored as
// 2.67499999..., and ROUND(2.675, 2) must still give 2.68. The kept digits
// are read back as an exact decimal, so the result is the double nearest to
// the rounded decimal.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "formula/eval.h"
#include "formula/internal.h"

namespace dbsheet::formula::internal {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

enum class Rounding { kNearest, kAwayFromZero, kTowardZero };

double roundDecimal(double x, int64_t places, Rounding mode) {
  if (x == 0 || !std::isfinite(x)) return x;
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, 14);
  std::string sci(buf, end);
  std::string digits = sci.substr(0, 1) + sci.substr(2, 14);  // d.dddd -> ddddd
  int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
  int64_t keep = exponent + 1 + places;  // digits left of the rounding position
  if (keep >= static_cast<int64_t>(digits.size())) return x;
  std::string kept = keep > 0 ? digits.substr(0, static_cast<size_t>(keep)) : "";
  std::string rest = keep > 0 ? digits.substr(static_cast<size_t>(keep)) : digits;
  bool up = false;
  if (mode == Rounding::kNearest) up = keep >= 0 && rest[0] >= '5';
  if (mode == Rounding::kAwayFromZero) up = rest.find_first_not_of('0') != std::string::npos;
  long long k = kept.empty() ? 0 : std::stoll(kept);
  if (up) ++k;
  // k units of 10^-places; when keep < 0 a single unit stands where the
  // rounding position is.
  std::string text = std::to_string(k) + "e" + std::to_string(-places);
  double result = std::strtod(text.c_str(), nullptr);
  return x < 0 ? -result : result;
}

std::expected<double, Error> number(Evaluator& e, std::string_view name, int arg) {
  auto value = e.eval(arg);
  if (!value) return std::unexpected(value.error());
  auto n = toNumber(*value);
  if (!n) {
    return std::unexpected(
        Error("invalid non-numeric argument to " + std::string(name) + ": " + value->text));
  }
  return *n;
}

}  // namespace

std::optional<Result> callMath(Evaluator& e, std::string_view upper, Args args) {
  const bool rounding = upper == "ROUND" || upper == "ROUNDUP" || upper == "ROUNDDOWN";
  if (!rounding && upper != "INT" && upper != "ABS" && upper != "MOD") return std::nullopt;
  const size_t least = upper == "MOD" ? 2 : 1;
  const size_t most = rounding || upper == "MOD" ? 2 : 1;
  if (args.size() < least || args.size() > most) return fail(wrongArgumentCount(upper));
  auto x = number(e, upper, args[0]);
  if (!x) return fail(x.error());
  if (upper == "ABS") return numberResult(std::fabs(*x));
  if (upper == "INT") return numberResult(std::floor(*x));
  if (upper == "MOD") {
    auto d = number(e, upper, args[1]);
    if (!d) return fail(d.error());
    if (*d == 0) return fail(Error("division by zero", kDivisionByZero));
    // The sign of the divisor, as spreadsheets have it: MOD(-3, 2) is 1.
    return numberResult(*x - *d * std::floor(*x / *d));
  }
  double places = 0;
  if (args.size() == 2) {
    auto p = number(e, upper, args[1]);
    if (!p) return fail(p.error());
    places = std::trunc(*p);
  }
  if (!std::isfinite(places) || std::fabs(places) > 400) {
    return fail(Error("invalid number of digits for " + std::string(upper), kNumError));
  }
  Rounding mode = upper == "ROUND"     ? Rounding::kNearest
                  : upper == "ROUNDUP" ? Rounding::kAwayFromZero
                                       : Rounding::kTowardZero;
  return numberResult(roundDecimal(*x, static_cast<int64_t>(places), mode));
}

}  // namespace dbsheet::formula::internal
