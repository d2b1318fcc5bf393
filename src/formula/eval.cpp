// Formulas compiled to expressions and evaluated.
//
// compile reads the tokens by precedence climbing, as spreadsheets rank
// their operators, loosest first:
//   = <> < <= > >=    comparisons, giving TRUE or FALSE
//   &                 text joined
//   + -
//   * /
//   ^                 left to right, as spreadsheets have it: 2^3^2 is 64
//   %                 a hundredth (postfix)
//   - +               signs (prefix): -2^2 is 4
// Each level is left-associative; parentheses group. The expression is a
// flat list of nodes, compiled once per formula text and shared.
//
// Evaluation walks the nodes from the root. A function gets its argument
// nodes unevaluated and evaluates what it needs (IF one branch, IFERROR
// its second argument only on an error). Every evaluation step counts in
// a DepthGuard of the sheet's EvalContext, so that no formula or cell can
// exhaust the stack or run without end.
#include "formula/eval.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/cache.h"
#include "common/text.h"
#include "common/unicode.h"
#include "formula/formula.h"
#include "formula/internal.h"

namespace dbsheet::formula {
namespace {

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

bool is(const Token& t, Kind type, Kind subType) {
  return t.tType == type && t.tSubType == subType;
}

// --- compiling ---

using Op = Node::Op;

// A higher precedence binds tighter; operators of equal precedence group from the left.
struct InfixOp {
  std::string_view text;
  Op op;
  int precedence;
};
constexpr InfixOp kInfix[] = {
    {"=", Op::kEq, 1},  {"<>", Op::kNe, 1}, {"<", Op::kLt, 1},     {"<=", Op::kLe, 1},
    {">", Op::kGt, 1},  {">=", Op::kGe, 1}, {"&", Op::kConcat, 2}, {"+", Op::kAdd, 3},
    {"-", Op::kSub, 3}, {"*", Op::kMul, 4}, {"/", Op::kDiv, 4},    {"^", Op::kPow, 5},
};

// The comma and the blank between two references are infix tokens too but are not in the table.
// They give null, which ends the expression and lets the caller say what is wrong.
const InfixOp* infixOf(const Token& t) {
  if (t.tType != kOperatorInfix) return nullptr;
  for (const InfixOp& op : kInfix) {
    if (op.text == t.tValue) return &op;
  }
  return nullptr;
}

// Recursive descent over the tokens, with expression, unary and primary each calling the next
// tighter level. Each returns the index of the node it built, after the nodes of its operands were
// added, so the root of a formula is known last. The first error ends the reading, and nodes
// already added stay in the list unused.
class Compiler {
 public:
  Compiler(const std::vector<Token>& tokens, std::vector<Node>& nodes)
      : tokens_(tokens), nodes_(nodes) {}

  // Tokens left after a whole expression are an error: in "=1 2" the expression ends after 1.
  std::expected<int, Error> run() {
    if (tokens_.empty()) return parseError("empty expression");
    auto root = expression(0);
    if (!root) return root;
    if (pos_ < tokens_.size()) return unexpected(tokens_[pos_]);
    return root;
  }

 private:
  static std::unexpected<Error> parseError(std::string message) {
    return fail(Error(std::move(message), kParseError));
  }

  // Nodes refer to each other by index because the vector may move its elements as it grows, which
  // would leave pointers dangling.
  int add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }

  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  // Why the token at the end of an operand cannot follow it.
  std::unexpected<Error> unexpected(const Token& t) const {
    if (t.tSubType == kStop) return parseError("a ) without its (");
    if (is(t, kOperatorInfix, kUnion)) {
      return parseError("a comma outside the parentheses of a function");
    }
    if (is(t, kOperatorInfix, kIntersection)) {
      return parseError("two values side by side: write an operator (such as + or &) between them");
    }
    if (t.tType == kOperand || t.tSubType == kStart) {
      return parseError(
          "two values side by side: write an operator (such as + or &) between "
          "them, before " +
          describe(t));
    }
    return parseError("cannot read " + describe(t) + " here");
  }

  static std::string describe(const Token& t) {
    if (t.tType == kFunction && t.tSubType == kStart) return t.tValue + "(";
    if (t.tSubType == kStart) return "(";
    if (t.tSubType == kText) return "\"" + t.tValue + "\"";
    return t.tValue;
  }

  // Reads operators of at least minPrecedence. In 1+2*3 the + asks for a right side of precedence
  // 4 or more and gets 2*3 whole. In 2^3^2 the right side must be 6 or more, so it stops at 3, and
  // the loop takes the second ^ with 2^3 as its left side.
  std::expected<int, Error> expression(int minPrecedence) {
    auto left = unary();
    if (!left) return left;
    while (const Token* t = peek()) {
      const InfixOp* op = infixOf(*t);
      // The token that ends the expression is not consumed: a closing parenthesis or an argument
      // separator is for the caller to check.
      if (!op || op->precedence < minPrecedence) break;
      ++pos_;
      if (!peek()) return parseError("missing second operand for " + t->tValue);
      auto right = expression(op->precedence + 1);
      if (!right) return right;
      Node n{.kind = Node::Kind::kBinary, .op = op->op};
      n.args = {*left, *right};
      left = add(std::move(n));
    }
    return left;
  }

  // A sign applies to one operand before any infix operator sees it, and a % before the sign: -5%
  // is the negation of 5%.
  std::expected<int, Error> unary() {
    const Token* t = peek();
    if (!t) return parseError("empty expression");
    if (t->tType == kOperatorPrefix) {
      ++pos_;
      if (!peek()) return parseError("missing operand after " + t->tValue);
      auto operand = unary();
      if (!operand) return operand;
      // A plus sign leaves no node, so +"abc" stays a text, while a minus sign makes its operand a
      // number when evaluated.
      if (t->tValue == "+") return operand;
      Node n{.kind = Node::Kind::kNegate};
      n.args = {*operand};
      return add(std::move(n));
    }
    auto value = primary();
    if (!value) return value;
    // Percent signs may repeat, each dividing again: 50%% is 0.005.
    while (peek() && peek()->tType == kOperatorPostfix) {
      ++pos_;
      Node n{.kind = Node::Kind::kPercent};
      n.args = {*value};
      value = add(std::move(n));
    }
    return value;
  }

  // There must be a token at pos_; unary has looked before it calls.
  std::expected<int, Error> primary() {
    const Token& t = tokens_[pos_];
    if (t.tType == kOperatorInfix) {
      if (pos_ == 0) return parseError("cannot start expression with infix operator");
      return parseError("missing operand before " + t.tValue);
    }
    if (is(t, kSubexpression, kStart)) {
      ++pos_;
      // Tested here because primary would otherwise meet the closing parenthesis and report it as
      // one without its opening.
      if (peek() && is(*peek(), kSubexpression, kStop)) return parseError("empty expression");
      auto inner = expression(0);
      if (!inner) return inner;
      if (!peek()) return parseError("unmatched parentheses");
      if (!is(*peek(), kSubexpression, kStop)) return unexpected(*peek());
      ++pos_;
      // Parentheses need no node of their own: the shape of the tree already holds the grouping.
      return inner;
    }
    if (is(t, kFunction, kStart)) return call();
    if (is(t, kUnknown, kText)) {
      return parseError("a text in double quotes must end with a double quote: \"" + t.tValue);
    }
    if (t.tType != kOperand) return unexpected(t);
    ++pos_;
    return operand(t);
  }

  // Reads a call from its opening token through its closing one. Whether the function exists and
  // takes this many arguments is not checked here; that is left to evaluation.
  std::expected<int, Error> call() {
    const Token& start = tokens_[pos_++];
    if (start.tValue == "ARRAY") {
      return parseError("lists of values in braces, such as {1,2}, are not supported");
    }
    Node n{.kind = Node::Kind::kCall};
    std::string_view name = start.tValue;
    // "@" is the implicit-intersection mark spreadsheets write before a
    // function; over one cell per row it changes nothing.
    if (name.starts_with('@')) name.remove_prefix(1);
    // Functions are told apart by upper-case names, as in callAggregateIf, so sumif and SUMIF are
    // the same.
    n.text = unicode::toUpper(name);
    // A call without arguments is settled before the loop, which takes a closing parenthesis in
    // place of an argument as an error.
    if (peek() && is(*peek(), kFunction, kStop)) {
      ++pos_;
      return add(std::move(n));
    }
    while (true) {
      if (!peek()) return parseError("unmatched parentheses for function");
      // This also runs after each separator, so an argument left out is refused at the start, in
      // the middle and at the end: F(,1), F(1,,2) and F(1,).
      if (peek()->tType == kArgument || is(*peek(), kFunction, kStop)) {
        return parseError("empty expression");
      }
      auto arg = expression(0);
      if (!arg) return arg;
      n.args.push_back(*arg);
      if (!peek()) return parseError("unmatched parentheses for function");
      if (is(*peek(), kFunction, kStop)) {
        ++pos_;
        return add(std::move(n));
      }
      if (peek()->tType != kArgument) return unexpected(*peek());
      ++pos_;
    }
  }

  // A number too large, an error value or a reference that cannot be read becomes an error node,
  // not a failure to compile. The error then arises only if the node is evaluated, so IFERROR can
  // catch it and a branch of IF not taken does not matter.
  std::expected<int, Error> operand(const Token& t) {
    if (t.tSubType == kText)
      return add({.kind = Node::Kind::kLiteral, .literal = Value::text_(t.tValue)});
    if (t.tSubType == kLogical) {
      return add({.kind = Node::Kind::kLiteral,
                  .literal = Value::boolean(unicode::toUpper(t.tValue) == "TRUE")});
    }
    if (t.tSubType == kNumber) {
      auto n = parseFloat(t.tValue);
      // A number can fail to parse or parse to infinity; the words differ but the code is the
      // same.
      if (!n || !std::isfinite(*n)) {
        Node e{.kind = Node::Kind::kError, .code = kNumError};
        e.words = n ? "the number is too large" : n.error();
        return add(std::move(e));
      }
      return add({.kind = Node::Kind::kLiteral, .literal = Value::number_(*n)});
    }
    if (t.tSubType == kError) {
      Node e{.kind = Node::Kind::kError, .code = t.tValue};
      e.words = "the formula gives the error " + t.tValue;
      return add(std::move(e));
    }
    if (t.tSubType != kRange) return parseError("cannot read " + t.tValue);
    auto ref = parseRange(t.tValue);
    if (!ref) {
      // A name without a row number names no cell: a spreadsheet's unknown name.
      const bool unknownName = ref.error().starts_with("invalid row index");
      Node e{.kind = Node::Kind::kError, .code = unknownName ? kNameError : kRefError};
      e.words = ref.error();
      return add(std::move(e));
    }
    // The reference is kept as written besides its parsed form, for error messages and for
    // columnHint. Its column is looked up at evaluation, so one compiled formula can serve
    // different sheets.
    return add({.kind = Node::Kind::kReference, .text = t.tValue, .ref = *std::move(ref)});
  }

  // Both lists belong to the caller and must outlive the compiler. The tokens do not change while
  // it runs, so pointers from peek stay valid after pos_ moves on.
  const std::vector<Token>& tokens_;
  std::vector<Node>& nodes_;
  // The next token to read; it only moves forward.
  size_t pos_ = 0;
};

// --- references ---

std::unexpected<Error> refError(std::string message) {
  return fail(Error(std::move(message), kRefError));
}

// The page holds only the start of a long value (or a binary value's size):
// a formula computed from that would be quietly wrong.
std::unexpected<Error> previewError() {
  return fail(Error("the cell holds a value too long (or binary) for formulas to read"));
}

// Why a name with digits names no column, when a column is called by the
// name and some of the digits: column q1 read as column q, row 11.
std::string columnHint(const SheetData& sheet, const RangeRef& ref, std::string_view written) {
  // Only a bare name can have been split in the wrong place; a table in front, brackets or a $
  // show where the column ends.
  if (ref.parts.size() != 1 || written.find_first_of("[$") != std::string_view::npos) return {};
  const std::string_view side = written.substr(0, written.find(':'));
  auto split = parseColumnAndIndex(side, 0);
  if (!split) return {};
  const std::string_view rows = side.substr(split->column.size());
  // Digits are moved from the row to the name one at a time, and the first column found wins. For
  // q11 it tries q1 and then q11: if q1 exists the hint is [q1]1, and if only q11 does, nothing is
  // left for the row and the hint is [q11]1.
  for (size_t k = 1; k <= rows.size(); ++k) {
    const std::string candidate = split->column + std::string(rows.substr(0, k));
    if (tableAndColIndex(sheet, candidate)) {
      const std::string_view rest = rows.substr(k);
      return "; for the column " + candidate + " write [" + candidate + "]" +
             (rest.empty() ? std::string("1") : std::string(rest));
    }
  }
  return {};
}

// Looks a column up once per sheet context and keeps failures as well, so a missing column
// repeated down many rows is not searched again. Nothing here drops an entry, so the cache relies
// on the sheet's columns staying as they are while the context is in use.
std::expected<ColumnPosition, Error> resolve(SheetData& sheet, const RangeRef& ref,
                                             std::string_view written) {
  auto& cache = sheet.context.columns;
  if (auto it = cache.find(ref.column); it != cache.end()) return it->second;
  auto pos = tableAndColIndex(sheet, ref.column);
  if (!pos) {
    pos = std::unexpected(
        Error(pos.error().message + columnHint(sheet, ref, written), pos.error().code));
  }
  cache.emplace(ref.column, pos);
  return pos;
}

}  // namespace

namespace internal {

// Depth is the number of guards alive, steps the number made since the outermost one. The guard
// only records that a limit was passed; whoever makes it must ask ok() before going on.
DepthGuard::DepthGuard(EvalContext& context) : context_(context) {
  if (context_.depth == 0) context_.steps = 0;  // a new outermost evaluation
  // Counted even when the guard then fails, because the destructor lowers the depth in either
  // case.
  ++context_.depth;
  ++context_.steps;
  if (context_.depth > kMaxDepth) {
    error_ = "formula nested too deeply";
  } else if (context_.steps > kMaxSteps) {
    error_ = "formula too complex to evaluate";
  }
}

// Steps are not given back: a formula that is wide but shallow must still reach its limit.
DepthGuard::~DepthGuard() { --context_.depth; }

Error circularReference() {
  return Error("a circular reference: this formula needs its own value", kRefError);
}

Error wrongArgumentCount(std::string_view name) {
  return Error("wrong number of arguments for " + std::string(name), kNotAvailable);
}

// Gives the number a value counts as in arithmetic. A blank is 0, TRUE is 1, and a text counts if
// it reads as a number or an ISO date.
std::expected<double, Error> toNumber(const Value& v) {
  switch (v.type) {
    case Type::kEmpty:
      return 0.0;
    case Type::kNumber:
    case Type::kBool:
    case Type::kDate:
      return v.number;
    case Type::kText:
      // The number is tried before the date, and the isDate test in eval keeps the same order, so
      // both agree on which texts are dates.
      if (auto n = numberFromText(v.text)) return *n;
      if (auto day = dayFromIsoDate(v.text)) return *day;
      break;
  }
  return fail(Error(quoteGo(v.text) + " is not a number: invalid syntax"));
}

// Stricter with texts than toNumber: only TRUE and FALSE in any letter case count, and the text
// "1" is an error though the number 1 is true.
std::expected<bool, Error> toBool(const Value& v) {
  switch (v.type) {
    case Type::kEmpty:
      return false;
    case Type::kNumber:
    case Type::kBool:
    case Type::kDate:
      return v.number != 0;
    case Type::kText: {
      std::string upper = unicode::toUpper(v.text);
      if (upper == "TRUE" || upper == "FALSE") return upper == "TRUE";
      break;
    }
  }
  return fail("not a logical expression");
}

// Results that may overflow go through here, so that an infinity becomes an error at the step that
// made it: 1e308*10 fails instead of carrying on into later steps.
Result numberResult(double n) {
  if (!std::isfinite(n)) return fail(Error("the result is too large a number", kNumError));
  return Value::number_(n);
}

// A sheet without this callback is a mistake of the program, not of the formula, so it throws
// instead of giving an error for the cell to show.
std::expected<AggregateValues, Error> Evaluator::aggregate(const AggregateQuery& query) {
  if (!sheet.aggregate) throw std::logic_error("sheet has no database to run aggregates");
  return sheet.aggregate(query);
}

// The answer has two layers. No value means the node is not a reference at all, and the caller
// chooses its own error; an error inside means a reference that names no usable range. Callers
// must test the outer layer before they look at the inner one.
std::optional<std::expected<RangeArg, Error>> Evaluator::rangeOf(int i) {
  const Node& n = node(i);
  // A reference that did not parse is such a node, so its own error reaches the user in place of a
  // general one about ranges.
  if (n.kind == Node::Kind::kError) return fail(Error(n.words, n.code));
  if (n.kind != Node::Kind::kReference) return std::nullopt;
  auto pos = resolve(sheet, n.ref, n.text);
  if (!pos) return fail(pos.error());
  // The ends are put in order: rows 5 to 2 become first 2 and last 5, so callers may rely on first
  // not being above last.
  int64_t first = std::min(n.ref.first, n.ref.last), last = std::max(n.ref.first, n.ref.last);
  // Rows count from 1; a reversed range is the same range, as in spreadsheets.
  if (first < 1) return fail(Error("negative indices not allowed", kRefError));
  return RangeArg{n.text, *pos, first, last};
}

// Evaluates one node and, through recursion, the nodes below it. An error from an operand is
// returned at once, so the first one met is the one shown.
Result Evaluator::eval(int i) {
  // It lives until the function returns, so its depth covers the operands and calls evaluated
  // below this node.
  DepthGuard guard(sheet.context);
  if (!guard.ok()) return fail(Error(guard.error(), kNumError));
  const Node& n = node(i);
  switch (n.kind) {
    case Node::Kind::kLiteral:
      return n.literal;
    case Node::Kind::kError:
      return fail(Error(n.words, n.code));
    case Node::Kind::kNegate: {
      auto v = eval(n.args[0]);
      if (!v) return v;
      auto x = toNumber(*v);
      if (!x) return fail(x.error());
      // The result is a plain number even for a date or a truth value. Negation cannot overflow,
      // so it needs no numberResult.
      return Value::number_(-*x);
    }
    case Node::Kind::kPercent: {
      auto v = eval(n.args[0]);
      if (!v) return v;
      auto x = toNumber(*v);
      if (!x) return fail(x.error());
      return Value::number_(*x / 100);
    }
    case Node::Kind::kBinary:
      break;
    case Node::Kind::kCall:
      return callFunction(*this, n.text, n.args);
    case Node::Kind::kReference: {
      auto r = rangeOf(i);
      // The outer layer needs no test here: for a reference node rangeOf gives either a range or
      // an error.
      if (!*r) return fail(r->error());
      const RangeArg& range = **r;
      if (range.first != range.last) {
        return fail("a range of several cells (" + range.text + ") goes in a function such as SUM");
      }
      // Formulas count rows from 1 and the stored cells from 0. rangeOf has refused rows below 1,
      // so this is not negative.
      const int64_t row = range.first - 1;
      if (range.isExtra()) {
        const auto& cells = (*sheet.extraCols)[static_cast<size_t>(range.pos.column)].cells;
        // A row past the end of an extra column is an empty cell; for a database column, a row
        // that cannot be found is an error.
        if (static_cast<uint64_t>(row) >= cells.size()) return Value{};
        // The cell may itself need evaluating first, so it is prepared before it is read. The end
        // is exclusive: row and row + 1 ask for just this cell. A refusal is reported as a
        // circular reference.
        if (sheet.prepareExtraCells &&
            !sheet.prepareExtraCells(static_cast<size_t>(range.pos.column),
                                     static_cast<size_t>(row), static_cast<size_t>(row) + 1)) {
          return fail(internal::circularReference());
        }
        const SheetCell& cell = cells[static_cast<size_t>(row)];
        // A cell showing an error passes it on, as in a spreadsheet.
        if (!cell.error.empty()) return fail(Error(cell.error, cell.value));
        return cellValue(cell);
      }
      const auto t = static_cast<size_t>(range.pos.table);
      const auto c = static_cast<size_t>(range.pos.column);
      const Column& col = sheet.orderedCols[t][c];
      // Holds a cell fetched from beyond the page for as long as the pointer below may point to
      // it.
      std::optional<Cell> outside;
      const Cell* cell = nullptr;
      // With a page that starts at row 100, row 120 is at 20 on the page, and row 90 gives -10 and
      // is looked for outside it.
      const int64_t onPage = row - sheet.firstRow;  // both >= 0: no overflow
      // The sizes are tested from the outside in, table, then column, then row, because each test
      // indexes what the one before has checked.
      if (sheet.cells != nullptr && onPage >= 0 && onPage < sheet.rowCount &&
          t < sheet.cells->size() && c < (*sheet.cells)[t].size() &&
          static_cast<size_t>(onPage) < (*sheet.cells)[t][c].size()) {
        cell = &(*sheet.cells)[t][c][static_cast<size_t>(onPage)];
      } else if (sheet.cellOutsidePage) {
        outside = sheet.cellOutsidePage(t, c, row);
        if (outside) cell = &*outside;
      }
      // No cell on the page and none from the callback, if there is one.
      if (!cell) return refError("row index out of range: " + std::to_string(row));
      if (cell->preview) return previewError();
      Value v = databaseValue(*cell, classOfColumn(col));
      // PostgreSQL floating-point columns can hold NaN and infinities. They are stopped on the way
      // in, since comparisons and joined text do not pass through numberResult.
      if (v.type == Type::kNumber && !std::isfinite(v.number)) {
        return fail(Error("the cell holds " + cell->value + ", which formulas cannot compute with",
                          kNumError));
      }
      return v;
    }
  }

  // Only binary nodes get past the switch. Both sides are evaluated, the left one first, so when
  // both fail the left error is shown.
  auto left = eval(n.args[0]);
  if (!left) return left;
  auto right = eval(n.args[1]);
  if (!right) return right;
  // Joining and comparing take values of any kind and must return before toNumber below, which
  // would refuse a text such as "abc".
  switch (n.op) {
    case Op::kConcat:
      return Value::text_(displayText(*left) + displayText(*right));
    case Op::kEq:
      return Value::boolean(compareValues(*left, *right) == 0);
    case Op::kNe:
      return Value::boolean(compareValues(*left, *right) != 0);
    case Op::kLt:
      return Value::boolean(compareValues(*left, *right) < 0);
    case Op::kLe:
      return Value::boolean(compareValues(*left, *right) <= 0);
    case Op::kGt:
      return Value::boolean(compareValues(*left, *right) > 0);
    case Op::kGe:
      return Value::boolean(compareValues(*left, *right) >= 0);
    default:
      break;
  }
  auto a = toNumber(*left);
  if (!a) return fail(a.error());
  auto b = toNumber(*right);
  if (!b) return fail(b.error());
  // A date (or a text written as one) moved by days stays a date; two
  // dates subtract to the days between them.
  auto isDate = [](const Value& v) {
    return v.type == Type::kDate ||
           (v.type == Type::kText && !numberFromText(v.text) && dayFromIsoDate(v.text).has_value());
  };
  const bool dateLeft = isDate(*left), dateRight = isDate(*right);
  double value = 0;
  switch (n.op) {
    case Op::kAdd:
      value = *a + *b;
      // Exactly one side is a date: two dates added give a plain number. A value that is not
      // finite goes on to numberResult, which reports it.
      if (dateLeft != dateRight && std::isfinite(value)) return Value::date(value);
      break;
    case Op::kSub:
      value = *a - *b;
      // Only a date on the left stays a date: 2024-01-31 minus 1 is 2024-01-30, while 2024-01-31
      // minus 2024-01-01 is the number 30.
      if (dateLeft && !dateRight && std::isfinite(value)) return Value::date(value);
      break;
    case Op::kMul:
      value = *a * *b;
      break;
    case Op::kDiv:
      // Spreadsheets show the error, not an infinity that later sums carry on.
      if (*b == 0) return fail(Error("division by zero", kDivisionByZero));
      value = *a / *b;
      break;
    case Op::kPow:
      // std::pow would give an infinity here, and numberResult would then call the result too
      // large instead of naming the division by zero.
      if (*a == 0 && *b < 0) return fail(Error("division by zero", kDivisionByZero));
      value = std::pow(*a, *b);
      // A negative base with a fractional exponent, such as -8 to the power 0.5, has no real
      // result. It is caught before numberResult, whose words would not fit.
      if (std::isnan(value)) return fail(Error("no real number is that power", kNumError));
      break;
    default:
      break;
  }
  return numberResult(value);
}

}  // namespace internal

// The result is not null even for a formula that cannot be read: the error is kept in it and given
// each time it is evaluated. A text without = in front becomes a plain value and gets no nodes.
std::shared_ptr<const ParsedFormula> compile(std::string_view text) {
  auto f = std::make_shared<ParsedFormula>();
  f->tokens = parseFormula(text);
  f->isFormula = text.starts_with('=');
  if (!f->isFormula) {
    f->plain = plainValue(text);
    return f;
  }
  Compiler compiler(f->tokens, f->nodes);
  auto root = compiler.run();
  if (root) {
    f->root = *root;
  } else {
    f->error = root.error();
  }
  return f;
}

// For callers that evaluate the same text again and again, such as a column filled with one
// formula. The compiled form holds nothing of a sheet, so sheets can share it.
std::shared_ptr<const ParsedFormula> compileShared(std::string_view text) {
  // Enough for a few sheets of a thousand rows with several filled columns;
  // long texts are compiled every time.
  static SharedCache<ParsedFormula> cache(8192, 512);
  // compile makes the object non-const and only hands it out as const, so the cast back for the
  // cache is well defined.
  return cache.get(text, [&] { return std::const_pointer_cast<ParsedFormula>(compile(text)); });
}

const std::vector<Token>& tokensOf(const ParsedFormula& f) { return f.tokens; }

namespace {

// The order matters: root means something only for a formula that compiled without an error.
Result evaluate(SheetData& sheet, const ParsedFormula& f) {
  if (!f.isFormula) return f.plain;
  if (f.error) return fail(*f.error);
  internal::Evaluator e(sheet, f);
  return e.eval(f.root);
}

}  // namespace

// Takes the tokens as a formula without looking for a = in front, and compiles them afresh on each
// call. The compiled form lives only for this evaluation.
Result evalTokens(SheetData& sheet, const std::vector<Token>& tokens) {
  ParsedFormula f;
  f.tokens = tokens;
  f.isFormula = true;
  Compiler compiler(f.tokens, f.nodes);
  auto root = compiler.run();
  if (!root) return fail(root.error());
  f.root = *root;
  return evaluate(sheet, f);
}

// Finds the column a name stands for. A name with a table in front is looked for only in that
// table; a bare one in the sheet's own table, then the joined ones, then the extra columns. Table
// -1 in the result marks an extra column.
std::expected<ColumnPosition, Error> tableAndColIndex(const SheetData& sheet,
                                                      std::string_view name) {
  std::vector<std::string> parts = nameParts(name);
  if (parts.size() > 3) {
    return refError(
        "columns must be specified as <col>, <table>.<col> or <schema>.<table>.<col>: " +
        std::string(name));
  }
  // Exactly first, then without regard to letter case.
  auto same = [](std::string_view a, std::string_view b, bool folded) {
    return folded ? foldCase(a) == foldCase(b) : a == b;
  };
  auto columnIn = [&](size_t table, std::string_view column, bool folded) -> std::optional<int> {
    // A table that has a name but no list of columns counts as having none.
    if (table >= sheet.orderedCols.size()) return std::nullopt;
    const auto& cols = sheet.orderedCols[table];
    for (size_t c = 0; c < cols.size(); ++c) {
      if (same(cols[c].name, column, folded)) return static_cast<int>(c);
    }
    return std::nullopt;
  };
  const std::string& column = parts.back();

  if (parts.size() > 1) {
    // public.<table>, an alias, or <schema>.<table>; else the one table of
    // the sheet with that name in another schema.
    std::string written = parts.size() == 3                      ? parts[0] + "." + parts[1]
                          : sheet.aliasTables.contains(parts[0]) ? parts[0]
                                                                 : "public." + parts[0];
    // A bare orders is first taken as public.orders, but sales.orders matches as well by the part
    // after its dot. That second way is closed to names with a schema and to aliases, which have
    // to match whole.
    auto tableMatches = [&](size_t t, bool folded) {
      const std::string& instance = sheet.tableNames[t];
      if (same(instance, written, folded)) return true;
      if (parts.size() == 3 || sheet.aliasTables.contains(instance)) return false;
      auto dot = instance.find('.');
      return dot != std::string::npos && same(instance.substr(dot + 1), parts[0], folded);
    };
    // All tables are tried in exact case before any is tried with case ignored, so Orders finds
    // its own table even when orders comes earlier.
    for (bool folded : {false, true}) {
      for (size_t t = 0; t < sheet.tableNames.size(); ++t) {
        if (!tableMatches(t, folded)) continue;
        for (bool colFolded : {false, true}) {
          if (auto c = columnIn(t, column, colFolded))
            return ColumnPosition{static_cast<int>(t), *c};
        }
        // The first table that matches settles the search: a column missing there is an error, and
        // later tables are not tried.
        return refError("no column " + column + " on table " + sheet.tableNames[t]);
      }
    }
    return refError("no such table " + written);
  }

  // Each pass goes through every source before case is ignored. With total in the sheet's own
  // table and an extra column Total, the name Total finds the extra column.
  for (bool folded : {false, true}) {
    // The sheet's own table first; a table met again is its first
    // instance; between other joined tables, the name must say which.
    if (auto c = columnIn(0, column, folded)) return ColumnPosition{0, *c};
    // Gives the table behind an alias, so that two instances of one table can be recognized as the
    // same.
    auto tableOf = [&](size_t t) {
      auto alias = sheet.aliasTables.find(sheet.tableNames[t]);
      return alias == sheet.aliasTables.end() ? sheet.tableNames[t] : alias->second;
    };
    std::vector<ColumnPosition> joined;
    // Starts at 1 because the sheet's own table was tried above.
    for (size_t t = 1; t < sheet.tableNames.size(); ++t) {
      auto c = columnIn(t, column, folded);
      // With one table joined twice as a and b, only a is kept and the name is not ambiguous; two
      // different tables both stay in the list.
      if (!c || std::ranges::any_of(joined, [&](const ColumnPosition& p) {
            return tableOf(static_cast<size_t>(p.table)) == tableOf(t);
          })) {
        continue;
      }
      joined.push_back({static_cast<int>(t), *c});
    }
    if (joined.size() == 1) return joined.front();
    // An ambiguous name is an error at once, even if an extra column also has it.
    if (joined.size() > 1) {
      const std::string& a = sheet.tableNames[static_cast<size_t>(joined[0].table)];
      const std::string& b = sheet.tableNames[static_cast<size_t>(joined[1].table)];
      return refError("both " + a + " and " + b + " have a column " + column + ": write " + a +
                      "." + column + " or " + b + "." + column);
    }
    if (sheet.extraCols != nullptr) {
      for (size_t i = 0; i < sheet.extraCols->size(); ++i) {
        if (same((*sheet.extraCols)[i].name, column, folded)) {
          return ColumnPosition{-1, static_cast<int>(i)};
        }
      }
    }
  }
  return refError("no such column " + column);
}

// Turns any outcome into a cell, so a failed formula does not stop the sheet. On failure the cell
// shows the error's code as its value and keeps the message in error, which is how eval knows to
// pass the error on to formulas that refer to it.
SheetCell evalToCell(SheetData& sheet, std::string_view text, const ParsedFormula& parsed) {
  auto value = evaluate(sheet, parsed);
  if (!value) {
    return SheetCell{.value = std::move(value.error().code),
                     .notNull = true,
                     .formula = std::string(text),
                     .error = std::move(value.error().message)};
  }
  // Text that is not a formula is shown just as typed, not as its value would be displayed.
  SheetCell cell{.value = parsed.isFormula ? displayText(*value) : std::string(text),
                 .notNull = false,
                 .formula = std::string(text),
                 .error = {}};
  // A result that displays as nothing counts as null, while a cell with an error does not.
  cell.notNull = !cell.value.empty();
  keepValue(cell, *value);
  return cell;
}

// Compiles without the shared cache. The compiled formula is a temporary that lives until
// evalToCell has returned, and the cell keeps no reference to it.
SheetCell evalFormula(SheetData& sheet, std::string_view formula) {
  return evalToCell(sheet, formula, *compile(formula));
}

}  // namespace dbsheet::formula
