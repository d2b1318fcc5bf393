// Expression evaluation by reduction.
//
// evalTokens repeatedly finds the first reducible group of the token list,
// evaluates it, and splices the value token in its place: a leading "-"
// (which covers all the rest), then the first parenthesis group anywhere,
// then the first function call, then the first "*" or "/", then the first
// "+" or "-". Because groups go before calls, a parenthesised comparison
// inside IF's arguments is reduced to a truth value before IF runs; the IF
// condition test in functions.cpp depends on this.
//
// Recursion (groups, calls, prefix minus, conditions evaluated per row) goes
// through evalTokens, which counts it with a DepthGuard in the sheet's
// EvalContext so that no formula or cell text can exhaust the stack or run
// without end.
#include "formula/eval.h"

#include <array>
#include <cmath>
#include <span>

#include "formula/formula.h"
#include "formula/internal.h"

namespace dbsheet::formula {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

std::unexpected<Error> parseError(std::string message) {
  return fail(Error(std::move(message), kParseError));
}

std::unexpected<Error> refError(std::string message) {
  return fail(Error(std::move(message), kRefError));
}

bool is(const Token& t, Kind type, Kind subType) {
  return t.tType == type && t.tSubType == subType;
}

// Index of the token that closes the start at `start`, looking no further
// than `hi`: the first one at which the nesting depth returns to 0 and that
// `closes` accepts.
template <typename Pred>
std::optional<size_t> findClose(const std::vector<Token>& tokens, size_t start, size_t hi,
                                Pred closes) {
  int64_t depth = 1;
  for (size_t j = start + 1; j < hi; ++j) {
    if (tokens[j].tSubType == kStart) ++depth;
    if (tokens[j].tSubType == kStop) --depth;
    if (depth == 0 && closes(tokens[j])) return j;
  }
  return std::nullopt;
}

// A window [lo, hi) of a token list that reductions shrink in place. Nested
// groups are reduced as windows of the same list, so nesting costs no
// copies of the tokens.
struct Window {
  std::vector<Token>& tokens;
  size_t lo;
  size_t hi;

  size_t size() const { return hi - lo; }
  // Replaces tokens[from..to] (inclusive) with `value`.
  void replace(size_t from, size_t to, Token value) {
    tokens[from] = std::move(value);
    tokens.erase(tokens.begin() + static_cast<ptrdiff_t>(from) + 1,
                 tokens.begin() + static_cast<ptrdiff_t>(to) + 1);
    hi -= to - from;
  }
  std::optional<size_t> find(Kind type, Kind subType) const {
    for (size_t i = lo; i < hi; ++i) {
      if (is(tokens[i], type, subType)) return i;
    }
    return std::nullopt;
  }
};

Result reduce(SheetData& sheet, Window& w);

// Applies the first infix operator among `ops`; nullopt when there is none.
std::optional<std::expected<void, Error>> reduceInfix(SheetData& sheet, Window& w,
                                                      std::initializer_list<std::string_view> ops) {
  for (size_t i = w.lo; i < w.hi; ++i) {
    const Token& t = w.tokens[i];
    if (t.tType != kOperatorInfix || std::find(ops.begin(), ops.end(), t.tValue) == ops.end())
      continue;
    if (i == w.lo) return parseError("cannot start expression with infix operator");
    if (i + 1 == w.hi) return parseError("missing second operand for " + t.tValue);
    auto value = infixOperator(sheet, t.tValue, {w.tokens[i - 1], w.tokens[i + 1]});
    if (!value) return fail(value.error());
    w.replace(i - 1, i + 1, *std::move(value));
    return std::expected<void, Error>();
  }
  return std::nullopt;
}

Result reduce(SheetData& sheet, Window& w) {
  internal::DepthGuard guard(sheet.context);
  if (!guard.ok()) return fail(Error(guard.error(), kNumError));
  std::vector<Token>& tokens = w.tokens;

  while (true) {
    if (w.size() == 0) return parseError("empty expression");
    if (w.size() == 1) return evalToken(sheet, tokens[w.lo]);

    if (tokens[w.lo].tType == kOperatorPrefix) {
      if (tokens[w.lo].tValue != "-") {
        return parseError("invalid prefix operator " + tokens[w.lo].tValue);
      }
      Window rest{tokens, w.lo + 1, w.hi};
      auto value = reduce(sheet, rest);
      // The rest shrank in place: a caller that reduces this window as a
      // group needs its end where the group's stop now is.
      w.hi = rest.hi;
      if (!value) return value;
      if (!value->isNumeric) return fail("attempting to negate non-numeric value");
      return fromFloat(-value->tFloat);
    }

    if (auto start = w.find(kSubexpression, kStart)) {
      auto stop = findClose(tokens, *start, w.hi,
                            [](const Token& t) { return is(t, kSubexpression, kStop); });
      if (!stop) return parseError("unmatched parentheses");
      Window inner{tokens, *start + 1, *stop};
      size_t before = inner.size();
      auto value = reduce(sheet, inner);
      if (!value) return value;
      w.hi -= before - inner.size();
      w.replace(*start, inner.hi, *std::move(value));  // inner.hi is now the group's stop
      continue;
    }

    if (auto start = w.find(kFunction, kStart)) {
      std::vector<internal::Argument> arguments(1);
      std::optional<size_t> stop;
      int64_t depth = 1;
      for (size_t j = *start + 1; j < w.hi; ++j) {
        Token& t = tokens[j];
        if (t.tSubType == kStart) ++depth;
        if (t.tSubType == kStop) --depth;
        if (depth == 0 && is(t, kFunction, kStop)) {
          stop = j;
          break;
        }
        if (t.tType == kArgument && depth == 1) {
          arguments.emplace_back();
        } else {
          arguments.back().push_back(
              std::move(t));  // the call's tokens are replaced or dropped below
        }
      }
      if (!stop) return parseError("unmatched parentheses for function");
      auto value = internal::evalFunction(sheet, tokens[*start].tValue, std::move(arguments));
      if (!value) return value;
      w.replace(*start, *stop, *std::move(value));
      continue;
    }

    if (auto done = reduceInfix(sheet, w, {"*", "/"})) {
      if (!*done) return fail(done->error());
      continue;
    }
    if (auto done = reduceInfix(sheet, w, {"+", "-"})) {
      if (!*done) return fail(done->error());
      continue;
    }
    return parseError("not implemented");
  }
}

}  // namespace

namespace internal {

DepthGuard::DepthGuard(EvalContext& context) : context_(context) {
  if (context_.depth == 0) context_.steps = 0;  // a new outermost evaluation
  ++context_.depth;
  ++context_.steps;
  if (context_.depth > kMaxDepth) {
    error_ = "formula nested too deeply";
  } else if (context_.steps > kMaxSteps) {
    error_ = "formula too complex to evaluate";
  }
}

DepthGuard::~DepthGuard() { --context_.depth; }

}  // namespace internal

Result internal::reduceWindow(SheetData& sheet, std::vector<Token>& tokens, size_t lo, size_t& hi) {
  Window w{tokens, lo, hi};
  auto value = reduce(sheet, w);
  hi = w.hi;
  return value;
}

Result evalTokens(SheetData& sheet, std::vector<Token> tokens) {
  Window all{tokens, 0, tokens.size()};
  return reduce(sheet, all);
}

// The page holds only the start of a long value (or a binary value's size):
// a formula computed from that would be quietly wrong.
static Result previewError() {
  return fail(Error("the cell holds a value too long (or binary) for formulas to read"));
}

Result evalToken(SheetData& sheet, const Token& token) {
  if (token.tType != kOperand) return parseError("not an operand");
  if (token.tSubType == kNumber || token.tSubType == kLogical || token.tSubType == kText) {
    return token;
  }
  if (token.tSubType != kRange) return parseError("invalid formula " + token.tValue);

  auto ref = parseColumnAndIndex(token.tValue, 0);
  // A name without a row number names no cell: a spreadsheet's unknown name.
  if (!ref) return fail(Error(ref.error(), kNameError));
  int64_t row = ref->index - 1;  // index >= 0: no overflow
  if (row < 0) return refError("negative indices not allowed");
  auto pos = tableAndColIndex(sheet, ref->column);
  if (!pos) return fail(pos.error());

  if (pos->table < 0) {
    const auto& cells = (*sheet.extraCols)[static_cast<size_t>(pos->column)].cells;
    if (static_cast<uint64_t>(row) < cells.size()) {
      if (sheet.prepareExtraCell &&
          !sheet.prepareExtraCell(static_cast<size_t>(pos->column), static_cast<size_t>(row))) {
        return Token{};
      }
      const SheetCell& cell = cells[static_cast<size_t>(row)];
      // A cell showing an error passes it on, as in a spreadsheet.
      if (!cell.error.empty()) return fail(Error(cell.error, cell.value));
      return fromString(cell.value);
    }
    return Token{};
  }
  auto t = static_cast<size_t>(pos->table);
  auto c = static_cast<size_t>(pos->column);
  const int64_t onPage = row - sheet.firstRow;  // both >= 0: no overflow
  if (onPage >= 0 && onPage < sheet.rowCount && sheet.cells != nullptr) {
    const CellGrid& grid = *sheet.cells;
    auto r = static_cast<size_t>(onPage);
    if (t < grid.size() && c < grid[t].size() && r < grid[t][c].size()) {
      if (grid[t][c][r].preview) return previewError();
      return fromString(grid[t][c][r].value);
    }
  } else if (sheet.cellOutsidePage) {
    if (auto cell = sheet.cellOutsidePage(t, c, row)) {
      if (cell->preview) return previewError();
      return fromString(cell->value);
    }
  }
  return refError("row index out of range: " + std::to_string(row));
}

Result infixOperator(SheetData& sheet, std::string_view op, const std::pair<Token, Token>& pair) {
  auto left = evalToken(sheet, pair.first);
  if (!left) return left;
  auto right = evalToken(sheet, pair.second);
  if (!right) return right;
  double a = left->tFloat, b = right->tFloat;
  double value;
  if (op == "+") {
    value = a + b;
  } else if (op == "-") {
    value = a - b;
  } else if (op == "*") {
    value = a * b;
  } else if (op == "/") {
    // Spreadsheets show the error, not an infinity that later sums carry on.
    if (b == 0) return fail(Error("division by zero", kDivisionByZero));
    value = a / b;
  } else {
    return parseError("invalid infix operator");
  }
  // Operands that were finite and a result that is not: out of range, as a
  // spreadsheet says of 1E308*10. An infinite operand read from a cell
  // passes on as it was.
  if (!std::isfinite(value) && std::isfinite(a) && std::isfinite(b)) {
    return fail(Error("the result is too large a number", kNumError));
  }
  return fromFloat(value);
}

std::expected<ColumnPosition, Error> tableAndColIndex(const SheetData& sheet,
                                                      std::string_view name) {
  // At most three parts are used; a fourth only says there are too many.
  std::array<std::string_view, 4> part;
  size_t count = 0;
  for (size_t start = 0; count < part.size();) {
    size_t dot = name.find('.', start);
    part[count++] =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::span<const std::string_view> parts(part.data(), count);
  if (parts.size() > 3) {
    return refError(
        "columns must be specified as <col>, <table>.<col> or <schema>.<table>.<col>: " +
        std::string(name));
  }

  auto columnIn = [&](size_t table, std::string_view column) -> std::optional<int> {
    if (table >= sheet.orderedCols.size()) return std::nullopt;
    const auto& cols = sheet.orderedCols[table];
    for (size_t c = 0; c < cols.size(); ++c) {
      if (cols[c].name == column) return static_cast<int>(c);
    }
    return std::nullopt;
  };

  if (parts.size() > 1) {
    std::string fullName = parts.size() == 3 ? std::string(parts[0]) + "." + std::string(parts[1])
                           : sheet.aliasTables.contains(std::string(parts[0]))
                               ? std::string(parts[0])
                               : "public." + std::string(parts[0]);
    std::string_view column = parts.back();
    for (size_t t = 0; t < sheet.tableNames.size(); ++t) {
      if (sheet.tableNames[t] != fullName) continue;
      if (auto c = columnIn(t, column)) return ColumnPosition{static_cast<int>(t), *c};
      return refError("no column " + std::string(column) + " on table " + fullName);
    }
    return refError("no such table " + fullName);
  }

  for (size_t t = 0; t < sheet.tableNames.size(); ++t) {
    if (auto c = columnIn(t, name)) return ColumnPosition{static_cast<int>(t), *c};
  }
  if (sheet.extraCols != nullptr) {
    for (size_t i = 0; i < sheet.extraCols->size(); ++i) {
      if ((*sheet.extraCols)[i].name == name) return ColumnPosition{-1, static_cast<int>(i)};
    }
  }
  return refError("no such column " + std::string(name));
}

Error internal::wrongArgumentCount(std::string_view name) {
  return Error("wrong number of arguments for " + std::string(name), kNotAvailable);
}

SheetCell evalTokensToCell(SheetData& sheet, std::string_view formula,
                           const std::vector<Token>& tokens) {
  auto value = evalTokens(sheet, tokens);
  if (!value) {
    return SheetCell{.value = std::move(value.error().code),
                     .notNull = true,
                     .formula = std::string(formula),
                     .error = std::move(value.error().message)};
  }
  const bool notNull = !value->tValue.empty();
  return SheetCell{.value = std::move(value->tValue),
                   .notNull = notNull,
                   .formula = std::string(formula),
                   .error = {}};
}

SheetCell evalFormula(SheetData& sheet, std::string_view formula) {
  return evalTokensToCell(sheet, formula, parseFormula(formula));
}

}  // namespace dbsheet::formula
