// Values: number display, reading typed and database texts, comparison.
//
// Numbers show from the 15 significant digits of std::to_chars in
// scientific form, laid out by hand. Dates are converted with the civil
// calendar arithmetic of std::chrono, day 0 being 1899-12-30 as in
// spreadsheets (whose 1900-02-29 does not exist here; dates before March
// 1900 are one off from theirs, and nobody keeps those in one).
#include "formula/value.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "common/unicode.h"

namespace dbsheet::formula {
namespace {

// Takes ASCII digits only, whatever the locale, and is fine with a negative char, which
// std::isdigit is not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// With this start 1900-03-01 is day 61, and from there on the numbers agree with those of
// spreadsheets.
constexpr std::chrono::sys_days kDayZero = std::chrono::sys_days{std::chrono::year{1899} / 12 / 30};

}  // namespace

std::string formatNumber(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return "0";  // -0 too

  char buf[64];
  // Precision 14 is one digit before the point and 14 after it, 15 in all: 1234.5 becomes
  // "1.23450000000000e+03". The longest such text is far shorter than the buffer, so ec needs no
  // check.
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
  // std::from_chars takes a minus but no plus; with the plus left in, the exponent would stay 0.
  if (expText.starts_with('+')) expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  // The exponent is the one after rounding: 999999999999999.9 has become 1.00000000000000e+15 by
  // now and takes the exponent form.
  if (exponent >= 15 || exponent < -9) {
    // 1.5E+21, as spreadsheets write what would not fit a cell.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "E-" : "E+";
    std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
    return out;
  }
  // The decimal point goes after digit number exponent+1.
  long point = static_cast<long>(exponent) + 1;
  long n = static_cast<long>(digits.size());
  // Three layouts. 0.05 has digits "5" and point -1, giving "0." + "0" + "5". 1200 has digits "12"
  // and point 4, so two zeros follow. 12.5 has digits "125" and point 2, so the point goes inside.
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

std::string displayText(const Value& v) {
  switch (v.type) {
    case Type::kEmpty:
      return {};
    case Type::kNumber:
      return formatNumber(v.number);
    case Type::kText:
      return v.text;
    case Type::kBool:
      return v.number != 0 ? "TRUE" : "FALSE";
    case Type::kDate: {
      std::string iso = isoDateOfDay(v.number);
      // A day number outside years 1 to 9999 has no ISO form and shows as a plain number.
      return iso.empty() ? formatNumber(v.number) : iso;
    }
  }
  return {};
}

// Strips sign, "$" and "%", copies the rest without commas into a plain text for std::from_chars,
// then applies percent and sign to the result. The order is fixed: "-$5" is a number, "$-5" is
// not.
std::optional<double> numberFromText(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  while (n > i && s[n - 1] == ' ') --n;
  s = s.substr(i, n - i);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '$') s.remove_prefix(1);
  bool percent = false;
  if (!s.empty() && s.back() == '%') {
    percent = true;
    s.remove_suffix(1);
  }
  // Digits, commas only between groups of three, then the rest as is.
  std::string plain;
  // group counts the digits since the last comma. The first group may have any length, later ones
  // exactly three: "1,234" passes, "1,23,456" fails at its second comma.
  size_t k = 0, group = 0;
  bool grouped = false;
  while (k < s.size() && (isDigit(s[k]) || s[k] == ',')) {
    if (s[k] == ',') {
      if (plain.empty() || (grouped && group != 3)) return std::nullopt;
      grouped = true;
      group = 0;
    } else {
      plain += s[k];
      ++group;
    }
    ++k;
  }
  // No comma follows the last group, so it is checked here: "12,34" ends with group 2 and is
  // refused.
  if (grouped && group != 3) return std::nullopt;
  // Digits on both sides of the point count together, so ".5" and "5." are numbers and "." is not.
  size_t digits = plain.size();
  if (k < s.size() && s[k] == '.') {
    plain += s[k++];
    while (k < s.size() && isDigit(s[k])) plain += s[k++], ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    plain += s[k++];
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) plain += s[k++];
    size_t expDigits = 0;
    while (k < s.size() && isDigit(s[k])) plain += s[k++], ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Whatever is left over makes the whole text no number, as in "12abc" or "5 %".
  if (k != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // std::from_chars leaves value at 0 when out of range, so without this step "1E+999" would read
  // as 0 rather than infinity.
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(plain.c_str(), nullptr);  // an infinity or zero, as it is
  } else if (ec != std::errc() || end != plain.data() + plain.size()) {
    return std::nullopt;
  }
  if (percent) value /= 100;
  return negative ? -value : value;
}

std::optional<double> dayFromIsoDate(std::string_view s) {
  // The exact length comes first: the fixed positions used below rely on it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                  std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                  std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  // ok() refuses days the calendar lacks, such as 2023-02-29, before the conversion to a day
  // count.
  if (!ymd.ok() || num(0, 4) < 1) return std::nullopt;
  return static_cast<double>((std::chrono::sys_days{ymd} - kDayZero).count());
}

std::string isoDateOfDay(double day) {
  // Comes before the cast below, which is undefined for NaN, infinities and values too large for
  // int64_t. The bound lies beyond year 9999, so it costs no valid date.
  if (!std::isfinite(day) || std::fabs(day) > 4e6) return {};
  // floor drops a time of day towards the earlier date: 45292.75 is still 2024-01-01, and -0.5 is
  // 1899-12-29, not day 0.
  std::chrono::year_month_day ymd{kDayZero +
                                  std::chrono::days{static_cast<int64_t>(std::floor(day))}};
  const int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Blanks are ignored only around numbers: " 5 " is the number 5, but " TRUE" stays a text, kept as
// typed.
Value plainValue(std::string_view typed) {
  if (typed.empty()) return {};
  if (auto n = numberFromText(typed)) return Value::number_(*n);
  std::string upper = unicode::toUpper(typed);
  if (upper == "TRUE" || upper == "FALSE") return Value::boolean(upper == "TRUE");
  if (auto day = dayFromIsoDate(typed)) return Value::date(*day);
  return Value::text_(std::string(typed));
}

// Type names are compared exactly; any other spelling is treated as text.
ColumnClass classOfColumn(const Column& column) {
  const std::string& t = column.dataType;
  if (t == "smallint" || t == "integer" || t == "bigint" || t == "numeric") {
    return ColumnClass::kNumber;
  }
  if (t == "real" || t == "double precision") return ColumnClass::kFloat;
  if (t == "money") return ColumnClass::kMoney;
  if (t == "boolean") return ColumnClass::kBool;
  if (t == "date") return ColumnClass::kDate;
  return ColumnClass::kText;
}

// A text that its column's class cannot read leaves the switch and is returned as a text, so
// nothing is lost.
Value databaseValue(const Cell& cell, ColumnClass cls) {
  if (!cell.notNull) return {};
  const std::string& text = cell.value;
  switch (cls) {
    case ColumnClass::kNumber:
    case ColumnClass::kFloat: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be read and fit a double; a numeric too large for one stays a text.
      if (ec == std::errc() && end == text.data() + text.size()) return Value::number_(v);
      if (text == "NaN") return Value::number_(std::nan(""));
      if (text == "Infinity" || text == "-Infinity") {
        return Value::number_(text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
      }
      break;
    }
    case ColumnClass::kMoney: {
      // "$1,234.50", "-$0.01": the currency sign and grouping of lc_monetary.
      std::string plain;
      for (char c : text) {
        if (isDigit(c) || c == '.' || c == '-') plain += c;
      }
      if (auto n = numberFromText(plain)) return Value::number_(*n);
      break;
    }
    case ColumnClass::kBool:
      if (text == "true" || text == "t") return Value::boolean(true);
      if (text == "false" || text == "f") return Value::boolean(false);
      break;
    case ColumnClass::kDate:
      if (auto day = dayFromIsoDate(text)) return Value::date(*day);
      break;
    case ColumnClass::kText:
      break;
  }
  return Value::text_(text);
}

// A kind of kEmpty means that cell.value is read as typed text. For kText the text comes from
// cell.value too, as keepValue stores only kind and number.
Value cellValue(const SheetCell& cell) {
  const auto type = static_cast<Type>(cell.kind);
  switch (type) {
    case Type::kEmpty:
      return cell.notNull ? plainValue(cell.value) : Value{};
    case Type::kText:
      return Value::text_(cell.value);
    default:
      return Value{type, cell.number, {}};
  }
}

// v.text is not stored: for a text, cell.value has to hold it for cellValue to return it.
void keepValue(SheetCell& cell, const Value& v) {
  cell.kind = static_cast<uint8_t>(v.type);
  cell.number = v.number;
}

std::string foldCase(std::string_view text) {
  // Text without capitals or non-ASCII bytes is copied as it is, sparing the Unicode conversion.
  // The unsigned type matters: as a signed char, no byte would reach 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return unicode::toLower(text);
  }
  return std::string(text);
}

namespace {

int sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Where a kind of value sorts among the others.
int rank(Type t) {
  // Dates share the rank of numbers, so the two compare by day number.
  switch (t) {
    case Type::kNumber:
    case Type::kDate:
      return 0;
    case Type::kText:
      return 1;
    case Type::kBool:
      return 2;
    case Type::kEmpty:
      return -1;
  }
  return -1;
}

// An empty value stands for what it is compared with: 0, "" or FALSE.
Value emptyLike(Type other) {
  switch (other) {
    case Type::kText:
      return Value::text_("");
    case Type::kBool:
      return Value::boolean(false);
    default:
      return Value::number_(0);
  }
}

}  // namespace

int compareValues(const Value& a0, const Value& b0) {
  if (a0.type == Type::kEmpty && b0.type == Type::kEmpty) return 0;
  // At most one side is replaced, since two empties have returned already. The conditional makes a
  // new Value, which the reference keeps alive until the function returns.
  const Value& a = a0.type == Type::kEmpty ? emptyLike(b0.type) : a0;
  const Value& b = b0.type == Type::kEmpty ? emptyLike(a0.type) : b0;
  // A date and a text written as a date: both dates.
  if (a.type == Type::kDate && b.type == Type::kText) {
    if (auto day = dayFromIsoDate(b.text)) return sign(a.number - *day);
  }
  if (b.type == Type::kDate && a.type == Type::kText) {
    if (auto day = dayFromIsoDate(a.text)) return sign(*day - b.number);
  }
  if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type) ? -1 : 1;
  if (a.type == Type::kText) {
    // Compares bytes of the folded UTF-8 texts, not by a language's rules: "é" comes after "z".
    int c = foldCase(a.text).compare(foldCase(b.text));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Both sides have the same rank here; truth values compare as 0 and 1, FALSE first.
  return sign(a.number - b.number);
}

}  // namespace dbsheet::formula
