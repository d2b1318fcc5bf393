// The window is taken in the sheet's order over the rows its filters let
// through, so that rows 3:5 are the rows the grid shows as 3 to 5; a
// conditional aggregate applies its criterion to the window's rows, in an
// outer SELECT, so that SUMIF(status1:status3, ...) looks at rows 1 to 3
// only. Values are read as the grid shows them: a real or double through
// its text (the sum of the shown 21.35s, not of their binary neighbours),
// money without its currency sign, a date as a day number.
#include "sheets/aggregates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>
#include <stdexcept>

#include "common/log.h"

namespace dbsheet {
namespace {

using formula::AggregateKind;
using formula::ColumnClass;
using formula::Criterion;
using formula::CriterionOp;
using formula::CriterionRule;
using formula::Type;

std::unexpected<formula::Error> fail(std::string message, std::string code = formula::kValueError) {
  return std::unexpected(formula::Error(std::move(message), std::move(code)));
}

// The column at `pos`, and its name in the statement: always qualified by
// its instance, so that a name two joined tables share never becomes
// ambiguous and always means the column the formula resolved.
struct SourceColumn {
  const Column* column = nullptr;
  std::string identifier;
};

std::optional<SourceColumn> sourceColumn(const AggregateSource& source,
                                         formula::ColumnPosition pos) {
  const auto t = static_cast<size_t>(pos.table);
  const auto c = static_cast<size_t>(pos.column);
  if (pos.table < 0 || t >= source.tableNames.size() || t >= source.orderedCols.size() ||
      c >= source.orderedCols[t].size()) {
    return std::nullopt;
  }
  const Column& col = source.orderedCols[t][c];
  return SourceColumn{&col, source.tableNames[t] + "." + col.name};
}

std::vector<sql::FromTable> sourceTables(const AggregateSource& source) {
  std::vector<sql::FromTable> out;
  for (const std::string& name : source.tableNames) {
    auto alias = source.aliasTables.find(name);
    out.push_back({name, alias == source.aliasTables.end() ? std::string() : alias->second});
  }
  return out;
}

// The kind of value a column holds for formulas, and how a statement reads it.
Type typeOf(ColumnClass c) {
  switch (c) {
    case ColumnClass::kNumber:
    case ColumnClass::kFloat:
    case ColumnClass::kMoney:
      return Type::kNumber;
    case ColumnClass::kDate:
      return Type::kDate;
    case ColumnClass::kBool:
      return Type::kBool;
    case ColumnClass::kText:
      break;
  }
  return Type::kText;
}

sql::AggregateForm numericForm(ColumnClass c) {
  switch (c) {
    case ColumnClass::kFloat:
      return sql::AggregateForm::kShownNumeric;
    case ColumnClass::kMoney:
      return sql::AggregateForm::kNumeric;
    case ColumnClass::kDate:
      return sql::AggregateForm::kDayNumber;
    default:
      return sql::AggregateForm::kAsIs;
  }
}

bool holdsNumbers(ColumnClass c) { return c != ColumnClass::kText && c != ColumnClass::kBool; }

// A number the database returned. NULL, or text that is no number, ends the
// request: std::runtime_error naming `what`; beyond the double range it is
// the formula's #NUM!.
std::expected<double, formula::Error> databaseNumber(const std::optional<std::string>& value,
                                                     std::string_view what) {
  if (!value) throw std::runtime_error("NULL result of " + std::string(what));
  auto number = formula::parseFloat(*value);
  if (!number) {
    if (number.error().ends_with("value out of range")) {
      return fail("the result is too large a number", formula::kNumError);
    }
    throw std::runtime_error("result of " + std::string(what) + ": " + number.error());
  }
  return *number;
}

// A number as a statement parameter: the shortest text that reads back as
// it, so that 0.05 compares equal to a numeric 0.05.
std::string numberParam(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

// A spreadsheet pattern as a LIKE pattern escaped with "!".
std::string likePattern(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '~' && i + 1 < pattern.size() &&
        (pattern[i + 1] == '*' || pattern[i + 1] == '?' || pattern[i + 1] == '~')) {
      out += pattern[++i];
    } else if (c == '*') {
      out += '%';
    } else if (c == '?') {
      out += '_';
    } else {
      if (c == '%' || c == '_' || c == '!') out += '!';
      out += c;
    }
  }
  return out;
}

std::string_view sqlOperator(CriterionOp op) {
  switch (op) {
    case CriterionOp::kEqual:
      return "=";
    case CriterionOp::kNotEqual:
      return "<>";
    case CriterionOp::kLess:
      return "<";
    case CriterionOp::kLessEqual:
      return "<=";
    case CriterionOp::kGreater:
      return ">";
    case CriterionOp::kGreaterEqual:
      return ">=";
  }
  return "=";
}

// The criterion over the window's column "sq"."cond" of class `cls`, by
// the rules of formula::criterionRule, its value bound as the next
// parameter.
std::expected<std::string, std::string> criterionClause(const Criterion& c, ColumnClass cls,
                                                        std::vector<std::string>& params) {
  auto plain = sql::makeAggregateValue("sq.cond", sql::AggregateForm::kAsIs, "");
  auto numeric = sql::makeAggregateValue("sq.cond", numericForm(cls), "");
  if (!plain || !numeric) return std::unexpected(plain ? numeric.error() : plain.error());
  const std::string& col = plain->raw;
  auto param = [&](std::string value, std::string_view type) {
    params.push_back(std::move(value));
    return "CAST($" + std::to_string(params.size()) + " AS " + std::string(type) + ")";
  };
  std::vector<std::string> either;
  if (formula::criterionRule(c, Type::kEmpty) == CriterionRule::kAlways) {
    either.push_back(col + " IS NULL");
  }
  switch (formula::criterionRule(c, typeOf(cls))) {
    case CriterionRule::kNever:
      break;
    case CriterionRule::kAlways:
      either.push_back(col + " IS NOT NULL");
      break;
    case CriterionRule::kCompare: {
      const std::string op(sqlOperator(c.op));
      const std::string text = "CAST(" + col + " AS text)";
      if (c.kind == Type::kEmpty) {
        either.push_back(text + " " + op + " ''");
      } else if (c.kind == Type::kText && c.pattern) {
        either.push_back(text + (c.op == CriterionOp::kNotEqual ? " NOT ILIKE " : " ILIKE ") +
                         param(likePattern(c.text), "text") + " ESCAPE '!'");
      } else if (c.kind == Type::kText) {
        // Compared as formulas compare texts: letter case folded, then byte by byte.
        either.push_back("lower(" + text + ") COLLATE \"C\" " + op + " lower(" +
                         param(c.text, "text") + ") COLLATE \"C\"");
      } else if (c.kind == Type::kBool) {
        either.push_back(col + " " + op + " " + param(c.number != 0 ? "true" : "false", "boolean"));
      } else {
        either.push_back(numeric->raw + " " + op + " " + param(numberParam(c.number), "numeric"));
      }
      break;
    }
  }
  if (either.empty()) return std::string("FALSE");
  std::string out;
  for (const auto& part : either) out += (out.empty() ? "(" : " OR ") + part;
  return out + ")";
}

// The aggregate's outer SELECT (its one "{}" receives the windowed inner
// statement) and the number of values it returns.
struct Shape {
  std::string_view outer;
  size_t columns;
};

Shape shapeOf(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::kSum:
      return {"SELECT SUM(sq.val) FROM ({}) sq", 1};
    case AggregateKind::kMax:
      return {"SELECT MAX(sq.val) FROM ({}) sq", 1};
    case AggregateKind::kMin:
      return {"SELECT MIN(sq.val) FROM ({}) sq", 1};
    case AggregateKind::kProduct:
      return {"SELECT gridmeta.mul(sq.val) FROM ({}) sq", 1};
    case AggregateKind::kSumAndCount:
      return {"SELECT SUM(sq.val), COUNT(sq.val) FROM ({}) sq", 2};
    case AggregateKind::kCountValues:
    case AggregateKind::kCountNumbers:
      return {"SELECT COUNT(sq.val) FROM ({}) sq", 1};
    case AggregateKind::kSumIf:
      return {"SELECT COALESCE(SUM(sq.val), 0), COUNT(sq.val) FROM ({}) sq WHERE {}", 2};
    case AggregateKind::kCountIf:
      return {"SELECT 0, COUNT(*) FROM ({}) sq WHERE {}", 2};
  }
  throw std::logic_error("unknown aggregate kind");
}

std::string_view nameOf(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::kMax:
      return "MAX";
    case AggregateKind::kMin:
      return "MIN";
    case AggregateKind::kProduct:
      return "gridmeta.mul";
    default:
      return "SUM";
  }
}

// The database's refusal as the formula's error, when the data or the
// formula caused it; else nothing (it is the request's failure).
std::optional<formula::Error> formulaError(const db::Error& e) {
  const std::string& state = e.sqlstate();
  std::string words = e.what();
  if (auto at = words.find(" (SQLSTATE"); at != std::string::npos) words.resize(at);
  if (words.starts_with("ERROR:  ")) words = words.substr(8);
  if (auto nl = words.find('\n'); nl != std::string::npos) words.resize(nl);
  if (state == "22003")
    return formula::Error("the result is too large a number", formula::kNumError);
  if (state.starts_with("22"))
    return formula::Error("the database could not read a value: " + words);
  if (state == "42702" || state == "42703" || state == "42P01") {
    return formula::Error("the database no longer has the column: " + words, formula::kRefError);
  }
  if (state == "42501")
    return formula::Error("the column may not be read: " + words, formula::kRefError);
  if (state == "42883" || state == "42804") {
    return formula::Error("the column's values cannot be computed with: " + words);
  }
  return std::nullopt;
}

}  // namespace

std::expected<formula::AggregateValues, formula::Error> pushDownAggregate(
    const AggregateSource& source, const formula::AggregateQuery& query, const QueryOneRow& run) {
  const AggregateKind kind = query.kind;
  const bool conditional = kind == AggregateKind::kSumIf || kind == AggregateKind::kCountIf;
  auto value = sourceColumn(source, query.column);
  auto cond = conditional ? sourceColumn(source, query.conditionColumn) : value;
  if (!value || !cond) return fail("no such column", formula::kRefError);
  const ColumnClass cls = formula::classOfColumn(*value->column);
  const bool numbers = holdsNumbers(cls);
  // A text or truth-value column holds no numbers, whatever its values look like.
  if (!numbers && kind == AggregateKind::kSumIf) return formula::AggregateValues{.value = 0};
  if (!numbers && kind != AggregateKind::kCountValues && kind != AggregateKind::kCountIf) {
    return formula::AggregateValues{};
  }

  std::vector<sql::SafeSQL> columns;
  auto val = sql::makeAggregateValue(
      value->identifier,
      kind == AggregateKind::kCountValues ? sql::AggregateForm::kAsIs : numericForm(cls), "val");
  if (!val) return fail(val.error());
  columns.push_back(*std::move(val));
  const ColumnClass condClass = formula::classOfColumn(*cond->column);
  if (conditional) {
    auto c = sql::makeAggregateValue(cond->identifier, sql::AggregateForm::kAsIs, "cond");
    if (!c) return fail(c.error());
    columns.push_back(*std::move(c));
  }
  // A whole column needs no window: neither order nor limit.
  const bool whole = query.first <= 1 && query.last == std::numeric_limits<int64_t>::max();
  std::vector<std::string> params;
  if (!whole) {
    params.push_back(std::to_string(query.last - query.first + 1));
    params.push_back(std::to_string(query.first - 1));
  }
  static const std::vector<sql::SafeSQL> kNoOrder;
  auto inner = sql::makeSelectStmt(sourceTables(source), source.joins, columns, source.filters,
                                   whole ? kNoOrder : source.order, /*limit=*/!whole);
  if (!inner) return fail(inner.error());
  const Shape shape = shapeOf(kind);
  std::string statement;
  if (conditional) {
    auto where = criterionClause(query.criterion, condClass, params);
    if (!where) return fail(where.error());
    statement = fmt::format(fmt::runtime(shape.outer), *inner, *where);
  } else {
    statement = fmt::format(fmt::runtime(shape.outer), *inner);
  }

  logDebug("Executing {} ({})", statement, fmt::join(params, ", "));
  auto answer = run(statement, params);
  if (!answer) {
    if (auto e = formulaError(answer.error())) return std::unexpected(*e);
    throw answer.error();
  }
  const auto& values = *answer;
  if (values.size() < shape.columns) {
    throw std::runtime_error("aggregate query returned " + std::to_string(values.size()) +
                             " values, expected " + std::to_string(shape.columns));
  }

  formula::AggregateValues out;
  out.dates = cls == ColumnClass::kDate;
  auto number = [&](size_t i, std::string_view what) -> std::expected<double, formula::Error> {
    return databaseNumber(values[i], what);
  };
  std::expected<double, formula::Error> n;
  switch (kind) {
    case AggregateKind::kSum:
    case AggregateKind::kMax:
    case AggregateKind::kMin:
    case AggregateKind::kProduct:
      // NULL: the window holds no values (every cell NULL, or no rows).
      if (!values[0]) break;
      n = number(0, nameOf(kind));
      if (!n) return std::unexpected(n.error());
      out.value = *n;
      break;
    case AggregateKind::kSumAndCount:
      if (values[0]) {
        n = number(0, "SUM");
        if (!n) return std::unexpected(n.error());
        out.value = *n;
      }
      n = number(1, "COUNT");
      if (!n) return std::unexpected(n.error());
      out.count = static_cast<int64_t>(*n);
      break;
    case AggregateKind::kCountValues:
    case AggregateKind::kCountNumbers:
      n = number(0, "COUNT");
      if (!n) return std::unexpected(n.error());
      out.count = static_cast<int64_t>(*n);
      break;
    case AggregateKind::kSumIf:
    case AggregateKind::kCountIf:
      n = number(0, "SUM");
      if (!n) return std::unexpected(n.error());
      out.value = *n;
      n = number(1, "COUNT");
      if (!n) return std::unexpected(n.error());
      out.count = static_cast<int64_t>(*n);
      break;
  }
  return out;
}

std::string databaseDate(const QueryOneRow& run) {
  auto values = run("SELECT CAST(current_date AS text)", {});
  if (!values) throw values.error();
  if (values->empty() || !(*values)[0]) throw std::runtime_error("NULL result of current_date");
  return *(*values)[0];
}

const char* const kCreateAggregatesSQL = R"(CREATE OR REPLACE AGGREGATE gridmeta.mul(numeric) (
STYPE = numeric,
INITCOND = 1,
SFUNC = numeric_mul,
COMBINEFUNC = numeric_mul,
PARALLEL = SAFE
))";

}  // namespace dbsheet
