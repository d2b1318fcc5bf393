// Parsing and rendering of formula text, and reference arithmetic.
#include "formula/formula.h"

#include <charconv>

#include "common/cache.h"
#include "formula/tokenizer.h"

namespace dbsheet::formula {
namespace {

// a + b, held at the ends of the 64-bit range instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // The builtin returns true when the sum does not fit, leaving `sum` wrapped, so it is used only
  // on false.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs both operands of the same sign, so the sign of `b` alone tells which end was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The order of the tests matters: starts and stops are settled by subtype before the quoting of
// text, and whatever remains (numbers, references, operators) is written verbatim.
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
      // A quote inside the literal is written twice, so a"b comes out as "a""b" and the inner
      // quote does not end the literal.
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
  if (!formula.starts_with('=')) return {fromString(formula)};
  std::vector<Token> tokens = tokenize(formula.substr(1));
  for (Token& t : tokens) {
    if (t.tSubType == kNumber) t = fromString(t.tValue);
  }
  return tokens;
}

std::shared_ptr<const std::vector<Token>> parseFormulaShared(std::string_view formula) {
  // Enough for a few sheets of a thousand rows with several filled columns;
  // long texts are parsed every time.
  static SharedCache<std::vector<Token>> cache(8192, 512);
  return cache.get(
      formula, [&] { return std::make_shared<const std::vector<Token>>(parseFormula(formula)); });
}

std::expected<ColumnAndIndex, std::string> parseColumnAndIndex(std::string_view ref,
                                                               int64_t defaultIndex) {
  // For price07 the last non-digit is at 4, so the digits start at 5. A reference of digits alone
  // finds none and leaves the column empty.
  size_t end = ref.find_last_not_of("0123456789");
  size_t digitsAt = end == std::string_view::npos ? 0 : end + 1;
  std::string_view column = ref.substr(0, digitsAt);
  std::string_view digits = ref.substr(digitsAt);
  if (digits.empty() && defaultIndex > 0) return ColumnAndIndex{std::string(column), defaultIndex};

  int64_t index = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Empty digits get here only when the caller gave no positive default. The value is a plain
  // number, so leading zeros are lost: price07 is later written back as price7.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected("invalid row index in " + std::string(ref));
  }
  return ColumnAndIndex{std::string(column), index};
}

std::expected<RangeRef, std::string> parseRange(std::string_view r) {
  size_t colon = r.find(':');
  if (colon == std::string_view::npos) {
    // A default of 0 makes the row mandatory here: qty alone is an error, though qty:qty is not.
    auto cell = parseColumnAndIndex(r, 0);
    if (!cell) return std::unexpected(cell.error());
    return RangeRef{cell->column, cell->index, cell->index};
  }
  if (r.find(':', colon + 1) != std::string_view::npos) return std::unexpected("invalid range");

  auto first = parseColumnAndIndex(r.substr(0, colon), 1);
  if (!first) return std::unexpected(first.error());
  // Each side has its own default, so qty:qty5 is rows 1 to 5 and qty2:qty runs from row 2 to the
  // open end.
  auto last = parseColumnAndIndex(r.substr(colon + 1), kOpenEnd);
  if (!last) return std::unexpected(last.error());
  // The names are compared as written, so qty2:orders.qty5 is refused even if both name the same
  // column.
  if (first->column != last->column) return std::unexpected("ranges must be for a single column");
  return RangeRef{first->column, first->index, last->index};
}

std::string unparseRange(std::string_view column, int64_t first, int64_t last) {
  std::string out(column);
  out += std::to_string(first);
  if (first != last) {
    out += ':';
    out += column;
    out += std::to_string(last);
  }
  return out;
}

std::string toFormula(const std::vector<Token>& tokens) {
  // A lone text token is returned without quotes here, unlike in renderFormula.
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
    auto range = parseRange(t.tValue);
    if (!range) return std::unexpected(range.error());
    int64_t first = saturatingAdd(range->first, offset);
    // kOpenEnd is the largest 64-bit value, so adding an offset of -1 would turn it into an
    // ordinary row number and close the range.
    int64_t last = range->last == kOpenEnd ? kOpenEnd : saturatingAdd(range->last, offset);
    out.push_back(Token{
        .tValue = unparseRange(range->column, first, last), .tType = kOperand, .tSubType = kRange});
  }
  return out;
}

}  // namespace dbsheet::formula
