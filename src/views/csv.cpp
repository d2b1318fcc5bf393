/*
 * Appends one CSV field to the caller's buffer; text that formulaLike flags gets a leading single
 * quote only when the kind is kText.
 */
#include "views/csv.h"

namespace dbsheet::views {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [e [+-] digits], or with the digits after the point
// only: what a spreadsheet reads as a plain number.
bool decimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass but "-" and "." fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Leftover text fails the match: "-1+2" stops at the second sign, so formulaLike returns true
  // for it.
  return i == s.size();
}

}  // namespace

bool formulaLike(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return !decimalNumber(text);
    default:
      return false;
  }
}

void appendCsvField(std::string& out, std::string_view text, bool null, CsvKind kind) {
  if (null) return;
  const bool prefix = kind == CsvKind::kText && formulaLike(text);
  // Empty text must take the quoted path below, or it would read as NULL.
  if (!text.empty() && text.find_first_of("\",\r\n") == std::string_view::npos) {
    if (prefix) out += '\'';
    out += text;
    return;
  }
  out += '"';
  // Goes inside the quotes: =A,B becomes "'=A,B".
  if (prefix) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace dbsheet::views
