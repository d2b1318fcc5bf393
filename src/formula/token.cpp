// The number reader.
//
// Numbers are read with std::from_chars after a syntax check of our own, so
// the accepted forms are exactly the documented ones (from_chars alone would
// take "1e", "nan(x)" and more).
#include "formula/token.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/text.h"

namespace dbsheet::formula {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Skips a run of digits (hexadecimal ones when `hex`) starting at `i`;
// returns how many there were.
size_t skipDigits(std::string_view s, size_t& i, bool hex) {
  size_t start = i;
  while (i < s.size() && (hex ? isHexDigit(s[i]) : isDigit(s[i]))) ++i;
  return i - start;
}

// True when `body` (no sign) is a mantissa with an optional point and the
// required or optional exponent, in decimal or hexadecimal digits.
bool wellFormed(std::string_view body, bool hex) {
  size_t i = 0;
  size_t digits = skipDigits(body, i, hex);
  if (i < body.size() && body[i] == '.') {
    ++i;
    digits += skipDigits(body, i, hex);
  }
  if (digits == 0) return false;
  char expLower = hex ? 'p' : 'e';
  if (i == body.size()) return !hex;  // a hexadecimal literal needs its exponent
  if (body[i] != expLower && body[i] != expLower - ('a' - 'A')) return false;
  ++i;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
  if (skipDigits(body, i, /*hex=*/false) == 0) return false;
  return i == body.size();
}

// `what` is "invalid syntax" or "value out of range"; the words before it
// say the same for a reader who does not know those terms.
std::string parseError(std::string_view text, std::string_view what) {
  const char* plain = what == "invalid syntax" ? " is not a number: " : " is too large a number: ";
  return quoteGo(text) + plain + std::string(what);
}

enum class Parsed { kNumber, kInvalid, kOutOfRange };

// parseFloat without its messages: most texts a formula reads are not
// numbers, and building the message for each costs more than the parse.
Parsed parseNumber(std::string_view text, double& out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    out = negative ? -kInf : kInf;
    return Parsed::kNumber;
  }
  if (body.size() == text.size() && equalFold(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return Parsed::kNumber;
  }

  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  if (!wellFormed(body, hex)) return Parsed::kInvalid;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the magnitude was too large or too
    // small; strtod does (it returns HUGE_VAL on overflow). The text is known
    // to be well-formed here, so strtod reads all of it.
    std::string copy = (hex ? "0x" : "") + std::string(body);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return Parsed::kOutOfRange;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return Parsed::kInvalid;
  }
  out = negative ? -value : value;
  return Parsed::kNumber;
}

}  // namespace

std::expected<double, std::string> parseFloat(std::string_view text) {
  double value = 0;
  switch (parseNumber(text, value)) {
    case Parsed::kNumber:
      return value;
    case Parsed::kOutOfRange:
      return std::unexpected(parseError(text, "value out of range"));
    case Parsed::kInvalid:
      break;
  }
  return std::unexpected(parseError(text, "invalid syntax"));
}

}  // namespace dbsheet::formula
