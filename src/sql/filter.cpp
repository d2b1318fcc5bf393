// The filter box grammar. People type what they would say: "Rock", "<> 'AC/DC'",
// "> 1.5", "10,000,000", "is null", "= (1, 2)". The text is read in three
// steps: trim it, take an operator off the front (symbols first, then
// keywords in any case, else "="), and read what is left as one value or a
// parenthesised list of values.
//
// How a value reaches SQL, and why it cannot escape:
// - A number goes in bare, and only on a column that holds numbers (or one
//   of unknown kind); its text was matched character by character against
//   the number forms below, with thousands commas removed. On a real or
//   double precision column it goes in as a '...' literal instead, which
//   PostgreSQL reads as a value of the column's type: the float the grid
//   shows as 21.35 is not the numeric 21.35.
// - A name of the sheet goes in as a quoted identifier (escapeIdentifier).
// - Everything else is text. Text without quotes or backslashes becomes a
//   plain '...' literal, which PostgreSQL reads as the column's own type.
//   A quote or backslash is never written inside a literal (a backslash
//   would end it early where standard_conforming_strings is off): the text
//   is cut there and glued back with chr(39) or chr(92).

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <vector>

#include "sql/builder.h"

namespace dbsheet::sql {
namespace {

enum class Op {
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kLike,
  kNotLike,
  kILike,
  kNotILike,
  kIn,
  kNotIn,
  kIsNull,
  kNotNull
};

struct OpSpelling {
  std::string_view text;  // upper case; a blank stands for any run of blanks
  Op op;
  bool keyword;  // must be followed by a blank, quote, parenthesis or the end
};

// Longer spellings first, so "<=" wins over "<" and "NOT LIKE" over "NOT IN".
constexpr OpSpelling kSpellings[] = {
    {"IS NOT NULL", Op::kNotNull, true},
    {"IS NULL", Op::kIsNull, true},
    {"NOT ILIKE", Op::kNotILike, true},
    {"NOT LIKE", Op::kNotLike, true},
    {"NOT IN", Op::kNotIn, true},
    {"ILIKE", Op::kILike, true},
    {"LIKE", Op::kLike, true},
    {"IN", Op::kIn, true},
    {"<>", Op::kNe, false},
    {"!=", Op::kNe, false},
    {"<=", Op::kLe, false},
    {">=", Op::kGe, false},
    {"=", Op::kEq, false},
    {"<", Op::kLt, false},
    {">", Op::kGt, false},
};

std::string_view sqlOf(Op op) {
  switch (op) {
    case Op::kEq:
      return "=";
    case Op::kNe:
      return "<>";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kLike:
      return "LIKE";
    case Op::kNotLike:
      return "NOT LIKE";
    case Op::kILike:
      return "ILIKE";
    case Op::kNotILike:
      return "NOT ILIKE";
    case Op::kIn:
      return "IN";
    case Op::kNotIn:
      return "NOT IN";
    case Op::kIsNull:
      return "IS NULL";
    case Op::kNotNull:
      return "IS NOT NULL";
  }
  return "=";
}

bool isLike(Op op) {
  return op == Op::kLike || op == Op::kNotLike || op == Op::kILike || op == Op::kNotILike;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches `spelling` at the front of `text` (letters in any case, a blank in
// the spelling matching one or more blanks); the length matched, or 0.
size_t matchSpelling(std::string_view text, const OpSpelling& s) {
  size_t i = 0;
  for (size_t k = 0; k < s.text.size(); ++k) {
    if (s.text[k] == ' ') {
      if (i >= text.size() || !isBlank(text[i])) return 0;
      while (i < text.size() && isBlank(text[i])) ++i;
      continue;
    }
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != s.text[k]) {
      return 0;
    }
    ++i;
  }
  if (s.keyword && i < text.size() && !isBlank(text[i]) && text[i] != '\'' && text[i] != '(') {
    return 0;  // "Indigo" is a value, not IN followed by "digo"
  }
  return i;
}

// A plain number: sign, digits with an optional fraction, optional exponent.
bool isPlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// "10,000,000" or "-1,234.5": groups of three after the first, then an
// optional fraction. Returns the number without its commas.
std::optional<std::string> withoutThousands(std::string_view s) {
  std::string out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) out += s[i++];
  size_t lead = 0;
  while (i < s.size() && isDigit(s[i])) out += s[i++], ++lead;
  if (lead == 0 || lead > 3 || i >= s.size() || s[i] != ',') return std::nullopt;
  while (i < s.size() && s[i] == ',') {
    ++i;
    for (int k = 0; k < 3; ++k, ++i) {
      if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
      out += s[i];
    }
  }
  if (i < s.size() && s[i] == '.') {
    out += s[i++];
    size_t frac = 0;
    while (i < s.size() && isDigit(s[i])) out += s[i++], ++frac;
    if (frac == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// A string literal holding `text`, safe whatever the server's settings.
std::string textLiteral(std::string_view text) {
  if (text.find_first_of("'\\") == std::string_view::npos) return "'" + std::string(text) + "'";
  std::vector<std::string> pieces;
  std::string plain;
  for (char c : text) {
    if (c == '\'' || c == '\\') {
      if (!plain.empty()) pieces.push_back("'" + plain + "'");
      plain.clear();
      pieces.push_back(c == '\'' ? "chr(39)" : "chr(92)");
    } else {
      plain += c;
    }
  }
  if (!plain.empty()) pieces.push_back("'" + plain + "'");
  std::string out = "(";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += " || ";
    out += pieces[i];
  }
  return out + ")";
}

// Where the '...' literal that `s` starts with ends (doubled quotes inside
// it read as one), or npos when it never does.
size_t closingQuote(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// True when `s` is one parenthesised whole: its first "(" closes at its
// end, so "(171) 555-7788" is a value with parentheses, not a list.
bool parenthesisedWhole(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') quoted = !quoted;
    if (quoted) continue;
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i + 1 == s.size();
  }
  return false;
}

// The text of a '...' value with doubled quotes undone, when `s` is exactly
// one such literal.
std::optional<std::string> unquoted(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\'') {
      if (i + 2 >= s.size() || s[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    out += s[i];
  }
  return out;
}

std::string_view lastPart(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string_view tableOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

// The full name of the sheet column `word` names, if any: the full name
// itself, "table.column", or a bare column name, which the filtered column's
// own table resolves first so that a name two joined tables share is never
// ambiguous.
std::optional<std::string> columnNamed(std::string_view word, const FilterColumn& column,
                                       const std::vector<std::string>& sheetColumns) {
  if (word.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& full : sheetColumns) {
    std::string_view f = full;
    if (f == word) return full;
    bool match =
        f.ends_with(word) && f.size() > word.size() && f[f.size() - word.size() - 1] == '.';
    if (!match) continue;
    if (tableOf(f) == tableOf(column.name)) return full;
    if (!found) found = full;
  }
  return found;
}

class Reader {
 public:
  Reader(const FilterColumn& column, const std::vector<std::string>& sheetColumns)
      : column_(column), sheetColumns_(sheetColumns), label_(lastPart(column.name)) {}

  std::expected<std::string, std::string> value(std::string_view text, Op op, bool inList) const {
    if (text.empty()) return fail("a value is missing after " + std::string(sqlOf(op)));
    const bool like = isLike(op);
    if (text.front() == '\'') {
      auto inner = unquoted(text);
      if (!inner) {
        // The quote may well end, with more after it ("'x' OR true").
        if (size_t end = closingQuote(text); end != std::string_view::npos) {
          return fail("the quoted text " + std::string(text.substr(0, end + 1)) + " ends before " +
                      std::string(trim(text.substr(end + 1))) +
                      "; put the whole value inside the quotes (a quote inside is written '')");
        }
        return fail("text in quotes must end with a quote; write a quote inside as '': " +
                    std::string(text));
      }
      if (column_.kind == ValueKind::kNumber && !like && !isPlainNumber(*inner)) {
        return notANumber(text);
      }
      return textLiteral(*inner);
    }
    if ((column_.kind == ValueKind::kNumber || column_.kind == ValueKind::kUnknown) && !like) {
      if (isPlainNumber(text)) return number(text);
      // In a list the comma separates values, never thousands.
      if (!inList) {
        if (auto n = withoutThousands(text)) return number(*n);
      }
    }
    if (!inList) {
      if (auto name = columnNamed(text, column_, sheetColumns_)) return escapeIdentifier(*name);
    }
    if (column_.kind == ValueKind::kNumber && !like) return notANumber(text);
    return textLiteral(text);
  }

  std::expected<std::string, std::string> list(std::string_view text, Op op) const {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
      return fail("a list goes in parentheses: IN (1, 2)");
    }
    std::string_view inner = text.substr(1, text.size() - 2);
    std::vector<std::string> items;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= inner.size(); ++i) {
      if (i < inner.size() && inner[i] == '\'') quoted = !quoted;
      if (i < inner.size() && (quoted || inner[i] != ',')) continue;
      auto item = value(trim(inner.substr(start, i - start)), op, /*inList=*/true);
      if (!item) return item;
      items.push_back(std::move(*item));
      start = i + 1;
    }
    std::string out = "(";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += items[i];
    }
    return out + ")";
  }

  std::unexpected<std::string> fail(std::string message) const {
    return std::unexpected(std::string(label_) + ": " + message);
  }

 private:
  // A number as the column compares it: bare, or as a literal of the
  // column's own type where that is a float.
  std::string number(std::string_view digits) const {
    return column_.inexact ? textLiteral(digits) : std::string(digits);
  }

  std::unexpected<std::string> notANumber(std::string_view text) const {
    return std::unexpected(std::string(label_) + " is a number: " + std::string(text) +
                           " cannot be compared");
  }

  const FilterColumn& column_;
  const std::vector<std::string>& sheetColumns_;
  std::string_view label_;
};

}  // namespace

ValueKind kindOfType(std::string_view dataType) {
  if (dataType.empty()) return ValueKind::kUnknown;
  auto listed = [&](std::initializer_list<std::string_view> types) {
    return std::find(types.begin(), types.end(), dataType) != types.end();
  };
  if (listed({"smallint", "integer", "bigint", "numeric", "real", "double precision"})) {
    return ValueKind::kNumber;
  }
  if (listed({"text", "character varying", "character", "name", "USER-DEFINED"})) {
    return ValueKind::kText;
  }
  if (listed({"json", "xml", "point", "line", "lseg", "box", "path", "polygon", "circle"})) {
    return ValueKind::kTextForm;
  }
  return ValueKind::kOther;
}

FilterColumn filterColumn(std::string name, const Column& column) {
  const bool inexact = column.dataType == "real" || column.dataType == "double precision";
  return FilterColumn{std::move(name), kindOfColumn(column), inexact};
}

ValueKind kindOfColumn(const Column& column) {
  const std::string_view name = column.typeName;
  // A materialized view's column has the type's own name for a dataType.
  if (name == "citext" || name.ends_with(".citext")) return ValueKind::kText;
  if (column.dataType == "USER-DEFINED" && !name.empty()) return ValueKind::kOther;
  return kindOfType(column.dataType);
}

std::expected<SafeSQL, std::string> makeFilterClause(const FilterColumn& column,
                                                     std::string_view filter,
                                                     const std::vector<std::string>& sheetColumns) {
  auto lhs = escapeIdentifier(column.name);
  if (!lhs) return std::unexpected(lhs.error());
  Reader reader(column, sheetColumns);
  if (filter.find('\0') != std::string_view::npos)
    return reader.fail("the filter holds a NUL byte");
  std::string_view text = trim(filter);
  if (text.empty()) return SafeSQL{"TRUE"};

  Op op = Op::kEq;
  for (const auto& s : kSpellings) {
    if (size_t n = matchSpelling(text, s)) {
      op = s.op;
      text = trim(text.substr(n));
      break;
    }
  }
  if (op == Op::kIsNull || op == Op::kNotNull) {
    if (!text.empty()) return reader.fail("nothing may follow " + std::string(sqlOf(op)));
    return SafeSQL{*lhs + " " + std::string(sqlOf(op))};
  }
  // "= NULL" never matches in SQL; people mean IS NULL.
  if ((op == Op::kEq || op == Op::kNe) && text.size() == 4 &&
      std::equal(text.begin(), text.end(), "NULL",
                 [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
    return SafeSQL{*lhs + (op == Op::kEq ? " IS NULL" : " IS NOT NULL")};
  }
  // "= (1, 2)" is a list; a value that only starts with a parenthesis
  // ("(171) 555-7788"), or any value of a column whose values are written
  // in parentheses themselves (a point: "(0,0)"), is the value.
  if (parenthesisedWhole(text) && column.kind != ValueKind::kTextForm &&
      (op == Op::kEq || op == Op::kNe)) {
    op = op == Op::kEq ? Op::kIn : Op::kNotIn;
  }
  std::string left = *lhs;
  // LIKE reads text; a number, date, json or any other column is compared
  // in its text form (PostgreSQL has no LIKE for those), and json, xml or a
  // point is compared so whatever the operator (it has no = either).
  if ((isLike(op) && column.kind != ValueKind::kText) || column.kind == ValueKind::kTextForm) {
    left = "CAST(" + left + " AS text)";
  }
  auto right =
      op == Op::kIn || op == Op::kNotIn ? reader.list(text, op) : reader.value(text, op, false);
  if (!right) return std::unexpected(right.error());
  return SafeSQL{left + " " + std::string(sqlOf(op)) + " " + *right};
}

std::expected<SafeSQL, std::string> makeFilterClause(std::string_view lhs,
                                                     std::string_view filter) {
  return makeFilterClause(FilterColumn{std::string(lhs)}, filter, {});
}

}  // namespace dbsheet::sql
