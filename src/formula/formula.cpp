// Parsing and rendering of formula text, and reference arithmetic.
#include "formula/formula.h"

#include <charconv>

#include "formula/tokenizer.h"

namespace dbsheet::formula {
namespace {

// a + b, held at the ends of the 64-bit range instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which end was
  // passed: a row at the maximum plus 1 stays at the maximum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Appends one token's text. The start cases come first and write their own "("; after them a stop
// of either kind closes with ")", so function and subexpression ends need no separate branches.
// Whatever is neither start, stop nor text is copied as it stands.
void appendTokenText(std::string& out, const Token& t) {
  if (t.tType == kSubexpression && t.tSubType == kStart) {
    out += '(';
  } else if (t.tType == kFunction && t.tSubType == kStart) {
    out += t.tValue;
    out += '(';
  } else if (t.tSubType == kStop) {
    out += ')';
  } else if (t.tSubType == kText) {
    out += '"';
    for (char c : t.tValue) {
      // An inner quote is written twice, so a"b renders as "a""b" and the literal does not end
      // early.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  } else {
    out += t.tValue;
  }
}

std::string renderFormula(const std::vector<Token>& tokens) {
  std::string out = "=";
  for (const Token& t : tokens) appendTokenText(out, t);
  return out;
}

}  // namespace

std::vector<Token> parseFormula(std::string_view formula) {
  if (!formula.starts_with('=')) {
    return {Token{.tValue = std::string(formula), .tType = kOperand, .tSubType = kText}};
  }
  return tokenize(formula.substr(1));
}

std::expected<ColumnAndIndex, std::string> parseColumnAndIndex(std::string_view ref,
                                                               int64_t defaultIndex) {
  // The row is the run of digits at the very end: price07 splits at 5 into price and 07. In
  // [address2]21 the bracket stops the run, so the 2 stays in the name. Text of digits alone
  // leaves an empty column.
  size_t end = ref.find_last_not_of("0123456789");
  size_t digitsAt = end == std::string_view::npos ? 0 : end + 1;
  std::string_view column = ref.substr(0, digitsAt);
  std::string_view digits = ref.substr(digitsAt);
  // $ marks as spreadsheets write them: $qty$3.
  const bool fixedColumn = column.starts_with('$');
  if (fixedColumn) column.remove_prefix(1);
  // A trailing $ marks the row only when digits follow it. The leading $ is already removed here,
  // so in $5 the one mark counts for the column, not for both.
  const bool fixedRow = !digits.empty() && column.ends_with('$');
  if (fixedRow) column.remove_suffix(1);
  // A defaultIndex of 0 makes the row mandatory: missing digits then fall through to the error
  // below.
  if (digits.empty() && defaultIndex > 0) {
    return ColumnAndIndex{std::string(column), defaultIndex, /*hasRow=*/false, false, fixedColumn};
  }

  int64_t index = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected("invalid row index in " + std::string(ref));
  }
  return ColumnAndIndex{std::string(column), index, true, fixedRow, fixedColumn};
}

std::vector<std::string> nameParts(std::string_view written) {
  // Starting with one part means the result is never empty: an empty name gives one empty part.
  std::vector<std::string> parts(1);
  bool bracket = false;
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (bracket) {
      // The doubled bracket must be tested before the single one, which would close the part:
      // [a]]b] gives a]b.
      if (c == ']' && i + 1 < written.size() && written[i + 1] == ']') {
        parts.back() += ']';
        ++i;
      } else if (c == ']') {
        bracket = false;
      } else {
        parts.back() += c;
      }
    } else if (c == '[') {
      bracket = true;
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

namespace {

// The ":" of a range, outside brackets; npos when there is none.
size_t rangeColon(std::string_view r, size_t from = 0) {
  bool bracket = false;
  for (size_t i = from; i < r.size(); ++i) {
    if (r[i] == '[') bracket = true;
    if (r[i] == ']') bracket = false;
    if (r[i] == ':' && !bracket) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<RangeRef, std::string> parseRange(std::string_view r) {
  size_t colon = rangeColon(r);
  if (colon == std::string_view::npos) {
    // Without a colon the row is required, so qty alone is an error while qty:qty is a whole
    // column.
    auto cell = parseColumnAndIndex(r, 0);
    if (!cell) return std::unexpected(cell.error());
    auto parts = nameParts(cell->column);
    return RangeRef{cell->column, std::move(parts), cell->index, cell->index, false};
  }
  if (rangeColon(r, colon + 1) != std::string_view::npos) return std::unexpected("invalid range");

  // The defaults differ by side: qty:qty5 starts at row 1, and qty3:qty runs from 3 to kOpenEnd.
  auto first = parseColumnAndIndex(r.substr(0, colon), 1);
  if (!first) return std::unexpected(first.error());
  auto last = parseColumnAndIndex(r.substr(colon + 1), kOpenEnd);
  if (!last) return std::unexpected(last.error());
  auto parts = nameParts(first->column);
  // Parts are compared rather than the written text, so [qty]2:qty5 is one column. The comparison
  // is exact, letter case included.
  if (parts != nameParts(last->column)) {
    return std::unexpected("ranges must be for a single column");
  }
  return RangeRef{first->column, std::move(parts), first->index, last->index, true};
}

std::string toFormula(const std::vector<Token>& tokens) {
  if (tokens.size() == 1) return tokens[0].tValue;
  return renderFormula(tokens);
}

std::string toStoredFormula(std::string_view sourceText, const std::vector<Token>& tokens) {
  if (sourceText.starts_with('=')) return renderFormula(tokens);
  return toFormula(tokens);
}

std::expected<std::vector<Token>, std::string> translateTokens(const std::vector<Token>& tokens,
                                                               int64_t offset) {
  std::vector<Token> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) {
    if (t.tSubType != kRange) {
      out.push_back(t);
      continue;
    }
    // Checking the whole reference first is what lets the loop below use each side without testing
    // it for an error.
    if (auto checked = parseRange(t.tValue); !checked) return std::unexpected(checked.error());
    // Each side as written, its row moved when it has one.
    std::string moved;
    const size_t colon = rangeColon(t.tValue);
    std::string_view sides[2] = {std::string_view(t.tValue).substr(0, colon),
                                 colon == std::string_view::npos
                                     ? std::string_view()
                                     : std::string_view(t.tValue).substr(colon + 1)};
    for (int k = 0; k < (colon == std::string_view::npos ? 1 : 2); ++k) {
      if (k == 1) moved += ':';
      // The default only lets a side without a row parse; its index is never written, since hasRow
      // is false.
      auto side = parseColumnAndIndex(sides[k], kOpenEnd);
      if (side->fixedColumn) moved += '$';
      moved += side->column;
      // A fixed row also has hasRow set, so it must be tested first. With offset 2, qty$3 stays
      // qty$3 and qty3 becomes qty5.
      if (side->fixedRow) {
        moved += '$' + std::to_string(side->index);
      } else if (side->hasRow) {
        moved += std::to_string(saturatingAdd(side->index, offset));
      }
    }
    out.push_back(Token{.tValue = std::move(moved), .tType = kOperand, .tSubType = kRange});
  }
  return out;
}

}  // namespace dbsheet::formula
