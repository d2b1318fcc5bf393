// Value tokens, the number reader and the number writer.
//
// Numbers are read with std::from_chars after a syntax check of our own, so
// the accepted forms are exactly the documented ones (from_chars alone would
// take "1e", "nan(x)" and more). Numbers are written from the shortest
// round-trip digits of std::to_chars in scientific form, with the exponent
// expanded by hand so no result is ever in exponent notation.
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

Token fromString(std::string_view v) {
  Token t{.tValue = std::string(v), .tType = kOperand, .tSubType = kNumber};
  double number = 0;
  switch (parseNumber(v, number)) {
    case Parsed::kNumber:
      t.isNumeric = true;
      t.tFloat = number;
      break;
    case Parsed::kOutOfRange:
      t.tFloat = v.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
      break;
    case Parsed::kInvalid:
      break;
  }
  return t;
}

Token fromFloat(double f) {
  return Token{.tValue = formatFloat(f),
               .tType = kOperand,
               .tSubType = kNumber,
               .isNumeric = true,
               .tFloat = f};
}

Token fromBool(bool b) {
  return Token{.tValue = b ? "true" : "false",
               .tType = kOperand,
               .tSubType = kNumber,
               .isBool = true,
               .tBool = b};
}

std::string formatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";

  // 15 significant digits as d.ddde±XX, as spreadsheets show numbers: the
  // binary noise of 0.1 + 0.2 lies in the 17th digit and never shows.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  if (expText.starts_with('+')) expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  // The decimal point goes after digit number exponent+1.
  long point = static_cast<long>(exponent) + 1;
  long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace dbsheet::formula
