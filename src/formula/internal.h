// What the evaluator's source files share; not part of the formula
// library's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/eval.h"
#include "formula/formula.h"

namespace dbsheet::formula {

// One node of a formula's expression. Children are node indices.
struct Node {
  enum class Kind : uint8_t { kLiteral, kError, kReference, kNegate, kPercent, kBinary, kCall };
  enum class Op : uint8_t { kAdd, kSub, kMul, kDiv, kPow, kConcat, kEq, kNe, kLt, kLe, kGt, kGe };
  Kind kind = Kind::kLiteral;
  Op op = Op::kAdd;             // kBinary
  Value literal{};              // kLiteral
  std::string code{}, words{};  // kError: the error it evaluates to
  std::string text{};           // kReference: as written; kCall: the upper-case name
  RangeRef ref{};               // kReference
  std::vector<int> args{};      // kNegate, kPercent: one; kBinary: two; kCall: its arguments
};

struct ParsedFormula {
  std::vector<Token> tokens;
  bool isFormula = false;  // the text starts with "="
  Value plain;             // the value of a plain text
  std::vector<Node> nodes;
  int root = -1;  // -1: the formula does not parse, for `error`
  std::optional<Error> error;
};

namespace internal {

// Limits that keep evaluation bounded whatever the formula text or the cell
// values it reads. Deep enough for any formula a cell can store (255
// characters: 253 nested minus signs), shallow enough for the stack of any
// request thread.
inline constexpr int kMaxDepth = 300;
inline constexpr int64_t kMaxSteps = 2'000'000;

// Counts one nested evaluation in `context` for as long as it lives. ok()
// is false once the nesting or the total work of the outermost evaluation
// is too large; error() then says which.
class DepthGuard {
 public:
  explicit DepthGuard(EvalContext& context);
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  EvalContext& context_;
  std::string error_;
};

using Args = std::span<const int>;

// A range a function argument names, resolved: rows first..last (from 1,
// first <= last) of one column.
struct RangeArg {
  std::string text;  // as written
  ColumnPosition pos;
  int64_t first = 1;
  int64_t last = 1;
  bool isExtra() const { return pos.table < 0; }
};

// Evaluates the nodes of one formula against a sheet.
class Evaluator {
 public:
  Evaluator(SheetData& sheet, const ParsedFormula& formula) : sheet(sheet), formula(formula) {}

  // The node's value. A reference to several cells is an error here;
  // functions that take ranges ask rangeOf first.
  Result eval(int node);
  const Node& node(int i) const { return formula.nodes[static_cast<size_t>(i)]; }
  // The argument as a range, when it is a reference; nullopt when it is
  // any other expression. Errors: the reference's.
  std::optional<std::expected<RangeArg, Error>> rangeOf(int node);
  // The cells of a range of an extra column that exist (rows past its last
  // cell do not), their values ready. Error: a circular reference.
  std::expected<std::span<const SheetCell>, Error> extraCells(const RangeArg& r);
  // Calls `each` with every cell of the range, errors included.
  std::optional<Error> eachExtraCell(const RangeArg& r,
                                     const std::function<void(const SheetCell&)>& each);
  // Calls `each` with the value of every cell of the range, in order
  // (empty cells too), stopping at the first error it returns or meets in
  // a cell.
  std::optional<Error> eachExtraValue(
      const RangeArg& r, const std::function<std::optional<Error>(const Value&)>& each);
  // sheet.aggregate(query). Throws std::logic_error when the sheet has none.
  std::expected<AggregateValues, Error> aggregate(const AggregateQuery& query);

  SheetData& sheet;
  const ParsedFormula& formula;
};

// A formula that needs its own value, a #REF!.
Error circularReference();

// "wrong number of arguments for NAME", a #N/A.
Error wrongArgumentCount(std::string_view name);

// The number a value stands for in arithmetic: empty is 0, TRUE 1, a date
// its day number, a text that reads as a number or a date that. Other text
// is a #VALUE!.
std::expected<double, Error> toNumber(const Value& v);
// The truth a value stands for in a condition: a truth value, a number
// (true unless 0), empty (false), or the text TRUE or FALSE in any case.
std::expected<bool, Error> toBool(const Value& v);
// A number result: #NUM! when it is not finite.
Result numberResult(double n);

// --- the built-in functions ---

// Calls the function `upper` (upper-case, without "@") on argument nodes
// `args`. Unknown names are #NAME?.
Result callFunction(Evaluator& e, std::string_view upper, Args args);

// The groups of functions, each dispatching on the upper-case name; each
// returns nullopt for a name that is not its own.
std::optional<Result> callMath(Evaluator& e, std::string_view upper, Args args);
std::optional<Result> callScalar(Evaluator& e, std::string_view upper, Args args);
std::optional<Result> callAggregateIf(Evaluator& e, std::string_view upper, Args args);

}  // namespace internal
}  // namespace dbsheet::formula
