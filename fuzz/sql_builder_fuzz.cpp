// Fuzz target: the SQL builder's quoting and constant rules and the filter
// grammar. Whatever the input, what the builder returns must lex as SQL that
// cannot break out of its literals and identifiers (see sql_check.h), and
// quoting must be reversible.
//
// Input: one selector byte, then parts separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sql/builder.h"
#include "sql_check.h"

namespace dbsheet_fuzz {

namespace {

[[noreturn]] void builderFault(const std::string& what, const std::string& sql) {
  std::fprintf(stderr, "builder fault: %s\nSQL: %s\n", what.c_str(), sql.c_str());
  std::abort();
}

void mustBeSafe(const std::string& sql, SqlShape shape = {}) {
  if (auto bad = checkSql(sql, shape); !bad.empty()) builderFault(bad, sql);
}

std::vector<std::string> split(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 8) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  while (parts.size() < 4) parts.emplace_back();
  return parts;
}

// escapeIdentifier's output, read back into its parts.
std::string unquote(const std::string& quoted) {
  std::string out;
  bool inside = false;
  for (char c : quoted) {
    if (c == '"') {
      inside = !inside;
    } else if (inside) {
      out += c;
    } else if (c == '.') {
      out += '.';
    } else {
      builderFault("character outside the quotes", quoted);
    }
  }
  if (inside) builderFault("unterminated identifier", quoted);
  return out;
}

}  // namespace

int sqlBuilder(const uint8_t* data, size_t size) {
  using namespace dbsheet::sql;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  auto parts = split(data + 1, size - 1);
  const std::string& a = parts[0];
  const std::string& b = parts[1];
  const std::string& c = parts[2];

  if (auto q = escapeIdentifier(a)) {
    mustBeSafe(*q);
    if (unquote(*q) != a) builderFault("quoting is not reversible", *q);
  }
  if (isConstant(a)) mustBeSafe(a);

  switch (selector % 8) {
    case 0:
    case 1: {  // the filter box
      if (auto clause = makeFilterClause(a, b)) mustBeSafe(clause->raw);
      // With a kind and names of the sheet, so bare words may become names.
      const ValueKind kinds[] = {ValueKind::kUnknown, ValueKind::kNumber, ValueKind::kOther};
      FilterColumn column{"test.t." + c, kinds[(selector / 8) % 3]};
      if (auto clause = makeFilterClause(column, b, {column.name, "test.u." + c, "test.t." + a})) {
        mustBeSafe(clause->raw);
      }
      break;
    }
    case 2: {
      const auto& op = operators[static_cast<size_t>(selector / 8) % operators.size()];
      if (auto clause = makeClause(a, op, b)) mustBeSafe(clause->raw);
      if (auto clause = makeClause(a, b, c)) mustBeSafe(clause->raw);
      break;
    }
    case 3: {
      if (auto cast = makeCast(a, b, c)) mustBeSafe(cast->raw);
      if (auto cast = makeCast(a, "numeric", b)) mustBeSafe(cast->raw);
      if (auto nn = makeNotNull(a)) mustBeSafe(nn->raw);
      if (auto order = makeOrderExpr(a, selector & 16)) mustBeSafe(order->raw);
      break;
    }
    case 4: {  // INSERT with user column names
      std::map<std::string, std::string> values = {{a, "1"}, {b, "2"}};
      if (auto stmt = makeInsertStmt("test." + c, values, {a})) {
        mustBeSafe(*stmt, {.allowPositional = true});
      }
      break;
    }
    case 5: {  // UPDATE with user column and key names
      std::map<std::string, std::string> values = {{a, "x"}};
      std::map<std::string, std::string> keys = {{b, "1"}};
      if (auto stmt = makeUpdateStmt("test." + c, values, keys)) {
        mustBeSafe(*stmt, {.allowPositional = true});
      }
      break;
    }
    case 6: {  // a SELECT over user filters and orderings
      std::vector<SafeSQL> filters, orders, cols;
      if (auto f = makeFilterClause("test.t." + a, b)) filters.push_back(*f);
      if (auto o = makeOrderExpr(c, true)) orders.push_back(*o);
      if (auto col = makeCast("test.t." + a, "text", "")) cols.push_back(*col);
      dbsheet::ForeignKey fk{"test.t", "test.u", {a}, {b}};
      if (auto stmt = makeSelectStmt(std::vector<std::string>{"test.t", "test.u"}, {fk}, cols,
                                     filters, orders, true)) {
        mustBeSafe(*stmt, {.allowPositional = true});
      }
      break;
    }
    default: {
      if (auto v = escapeIdentifierOrConstant(a)) mustBeSafe(*v);
      isValidForLabel(a);
      break;
    }
  }
  return 0;
}

}  // namespace dbsheet_fuzz

#ifndef DBSHEET_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return dbsheet_fuzz::sqlBuilder(data, size);
}
#endif
