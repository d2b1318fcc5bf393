// Formula values: what an expression evaluates to, how cells become
// values, and how values show.
//
// A value is empty (an empty cell, NULL), a number, a text, a truth value
// or a date. Dates are day numbers as spreadsheets count them (1 is
// 1900-01-01, 45292 is 2024-01-01), so that a date plus 1 is the next day
// and two dates subtract to the days between them; they show as
// YYYY-MM-DD, the way the grid shows a date column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace dbsheet::formula {

enum class Type : uint8_t { kEmpty, kNumber, kText, kBool, kDate };

struct Value {
  Type type = Type::kEmpty;
  double number = 0;  // kNumber, kDate (the day number), kBool (1 or 0)
  std::string text;   // kText

  static Value number_(double n) { return {Type::kNumber, n, {}}; }
  static Value text_(std::string t) { return {Type::kText, 0, std::move(t)}; }
  static Value boolean(bool b) { return {Type::kBool, b ? 1.0 : 0.0, {}}; }
  static Value date(double day) { return {Type::kDate, day, {}}; }
  bool isNumber() const { return type == Type::kNumber || type == Type::kDate; }
  bool operator==(const Value&) const = default;
};

// `f` as a spreadsheet shows a number: 15 significant digits without
// trailing zeros (0.1 + 0.2 shows 0.3), in exponent form outside 1e-9 to
// 1e15 (1E+21, 1.5E-10), and never -0.
std::string formatNumber(double f);

// What a value shows: a number as formatNumber, TRUE or FALSE, a date as
// YYYY-MM-DD, a text as itself, nothing for empty.
std::string displayText(const Value& v);

// A text read as a number the way a spreadsheet reads typed text: blanks
// around it, a sign, a leading $, digits grouped with commas (1,234.50), a
// decimal point, an exponent and a trailing % (50% is 0.5). Not: inf, nan,
// hexadecimal, an empty text.
std::optional<double> numberFromText(std::string_view text);

// The day number of a YYYY-MM-DD date (years 1 to 9999), or nothing.
std::optional<double> dayFromIsoDate(std::string_view text);
// The YYYY-MM-DD of a day number; empty outside years 1 to 9999.
std::string isoDateOfDay(double day);

// A cell typed without "=": empty, a number (as numberFromText reads it),
// TRUE or FALSE in any case, a date written YYYY-MM-DD, or else a text.
Value plainValue(std::string_view typed);

// What a value of a database column is to formulas, by the column's type:
// numbers in number columns (money read without its currency sign), truth
// values in boolean columns, dates in date columns, NULL empty, and
// anything else the text the grid shows.
enum class ColumnClass : uint8_t { kNumber, kMoney, kFloat, kBool, kDate, kText };
ColumnClass classOfColumn(const Column& column);
Value databaseValue(const Cell& cell, ColumnClass cls);

// The value an extra cell holds (its evaluated value, kept with it).
Value cellValue(const SheetCell& cell);
// Keeps `v` with `cell`.
void keepValue(SheetCell& cell, const Value& v);

// Spreadsheet comparison: -1, 0 or 1. Numbers (and dates) come before
// texts, texts before truth values; texts compare without regard to letter
// case; an empty value is 0, "" or FALSE as the other side is; a date and
// a text written YYYY-MM-DD compare as dates.
int compareValues(const Value& a, const Value& b);

// A text without regard to letter case (full Unicode lower case).
std::string foldCase(std::string_view text);

}  // namespace dbsheet::formula
