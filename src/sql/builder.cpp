// How user text reaches SQL here, and why it cannot escape:
//
// - Names are split at "." and every part is wrapped in double quotes. A part
//   containing a double quote is refused rather than doubled, so no quoted
//   identifier can ever be closed early. NUL bytes are refused everywhere:
//   libpq passes statements as C strings and would silently cut the text.
// - Constants are the only user text that goes in unquoted. Their forms
//   (integer, '...' without inner quotes, a flat list of those) cannot hold
//   anything that ends a literal or starts a new token. Backslashes are kept
//   out of '...' as well: PostgreSQL treats them literally only while
//   standard_conforming_strings is on (the default, but a role or database
//   setting can turn it off), and with it off '\' would swallow the closing
//   quote. A refused constant falls back to a quoted identifier, which is
//   harmless.
// - Column names of INSERT and UPDATE double as named-parameter names, so
//   they must be labels (letters and "_" only) and go in bare.
// - Everything else (values, limit, offset) is a parameter.

#include "sql/builder.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace dbsheet::sql {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool isQuotedString(std::string_view raw) {
  std::string_view core = raw;
  while (!core.empty() && core.front() == '\'') core.remove_prefix(1);
  while (!core.empty() && core.back() == '\'') core.remove_suffix(1);
  if (raw.size() != core.size() + 2 || raw.front() != '\'' || raw.back() != '\'') return false;
  return core.find_first_of(std::string_view("'\\\0", 3)) == std::string_view::npos;
}

bool isConstantList(std::string_view raw) {
  std::string_view core = raw;
  while (!core.empty() && core.back() == ')') core.remove_suffix(1);
  while (!core.empty() && core.front() == '(') core.remove_prefix(1);
  if (raw.size() != core.size() + 2 || raw.front() != '(' || raw.back() != ')') return false;
  // An empty core is one empty element, which is not a constant.
  size_t start = 0;
  while (true) {
    size_t comma = core.find(',', start);
    std::string_view element =
        core.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!isConstant(element)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// A clause between two names that must stay names. The join condition uses
// this instead of MakeClause so that a catalog name which happens to look
// like '...' is never read as a string constant; the messages are the same.
std::expected<std::string, std::string> identifierClause(std::string_view lhs, std::string_view op,
                                                         std::string_view rhs) {
  auto left = escapeIdentifier(lhs);
  if (!left) {
    return std::unexpected("Illegal left-hand side of clause: " + std::string(lhs) + " (" +
                           left.error() + ")");
  }
  auto right = escapeIdentifier(rhs);
  if (!right) {
    return std::unexpected("Illegal right-hand side of clause: " + std::string(rhs) + " (" +
                           right.error() + ")");
  }
  return *left + " " + std::string(op) + " " + *right;
}

}  // namespace

std::expected<std::string, std::string> escapeIdentifier(std::string_view identifier) {
  if (identifier.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return std::unexpected("Illegal identifier: " + std::string(identifier));
  }
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '.') {
      out += "\".\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> quoteName(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return std::unexpected("Illegal identifier: " + std::string(name));
  }
  return "\"" + std::string(name) + "\"";
}

std::expected<std::string, std::string> quoteTable(const TableNames& names) {
  auto schema = quoteName(names.schemaName);
  if (!schema) return std::unexpected(schema.error());
  auto table = quoteName(names.tableName);
  if (!table) return std::unexpected(table.error());
  return *schema + "." + *table;
}

bool isConstant(std::string_view raw) {
  return parseInt(raw).has_value() || isQuotedString(raw) || isConstantList(raw);
}

std::expected<std::string, std::string> escapeIdentifierOrConstant(std::string_view raw) {
  if (isConstant(raw)) return std::string(raw);
  return escapeIdentifier(raw);
}

bool isValidForLabel(std::string_view name) {
  if (name.empty()) return false;
  while (!name.empty()) {
    auto cp = unicode::decodeUtf8(name);
    if (!cp || !(*cp == '_' || unicode::isLetter(*cp))) return false;
  }
  return true;
}

std::expected<SafeSQL, std::string> makeCast(std::string_view identifier, std::string_view castType,
                                             std::string_view alias) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  std::string text = std::move(*quoted);
  if (!castType.empty()) {
    if (!contains(sqlTypes, castType)) {
      return std::unexpected("Unsupported SQL type: " + std::string(castType));
    }
    text = "CAST(" + text + " AS " + std::string(castType) + ")";
  }
  if (!alias.empty()) {
    auto quotedAlias = escapeIdentifier(alias);
    if (!quotedAlias) return std::unexpected(quotedAlias.error());
    text += " AS " + *quotedAlias;
  }
  return SafeSQL{std::move(text)};
}

std::expected<SafeSQL, std::string> makeAggregateValue(std::string_view identifier,
                                                       AggregateForm form, std::string_view alias) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  std::string text;
  switch (form) {
    case AggregateForm::kAsIs:
      text = *quoted;
      break;
    case AggregateForm::kNumeric:
      text = "CAST(" + *quoted + " AS numeric)";
      break;
    case AggregateForm::kShownNumeric:
      text = "CAST(CAST(" + *quoted + " AS text) AS numeric)";
      break;
    case AggregateForm::kDayNumber:
      text = "(" + *quoted + " - DATE '1899-12-30')";
      break;
  }
  if (!alias.empty()) {
    auto quotedAlias = escapeIdentifier(alias);
    if (!quotedAlias) return std::unexpected(quotedAlias.error());
    text += " AS " + *quotedAlias;
  }
  return SafeSQL{std::move(text)};
}

std::expected<SafeSQL, std::string> makeNotNull(std::string_view identifier) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  return SafeSQL{*quoted + " IS NOT NULL"};
}

std::expected<SafeSQL, std::string> makeClause(std::string_view lhs, std::string_view op,
                                               std::string_view rhs) {
  auto left = escapeIdentifierOrConstant(lhs);
  if (!left) {
    return std::unexpected("Illegal left-hand side of clause: " + std::string(lhs) + " (" +
                           left.error() + ")");
  }
  auto right = escapeIdentifierOrConstant(rhs);
  if (!right) {
    return std::unexpected("Illegal right-hand side of clause: " + std::string(rhs) + " (" +
                           right.error() + ")");
  }
  if (!contains(operators, op)) {
    return std::unexpected("Illegal operator: " + std::string(op));
  }
  return SafeSQL{*left + " " + std::string(op) + " " + *right};
}

namespace {

std::string_view direction(bool ascending, Nulls nulls) {
  if (ascending) return " ASC";
  return nulls == Nulls::kLast ? " DESC NULLS LAST" : " DESC";
}

}  // namespace

std::expected<SafeSQL, std::string> makeOrderExpr(std::string_view identifier, bool ascending,
                                                  Nulls nulls) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  return SafeSQL{*quoted + std::string(direction(ascending, nulls))};
}

std::expected<SafeSQL, std::string> makeTextOrderExpr(std::string_view identifier, bool ascending,
                                                      Nulls nulls) {
  auto text = makeCast(identifier, "text", "");
  if (!text) return std::unexpected(text.error());
  return SafeSQL{text->raw + std::string(direction(ascending, nulls))};
}

std::expected<SafeSQL, std::string> makeRowNumber(const std::vector<SafeSQL>& order,
                                                  std::string_view alias) {
  if (order.empty()) return std::unexpected(std::string("A row number needs an order"));
  auto quoted = escapeAlias(alias);
  if (!quoted) return std::unexpected(quoted.error());
  return SafeSQL{"row_number() OVER (ORDER BY " + joinSafeSQL(order, ", ") + ") - 1 AS " + *quoted};
}

std::expected<std::string, std::string> escapeAlias(std::string_view alias) {
  // Split at "." it would become a qualified name, which no alias can be.
  if (alias.empty() || alias.find('.') != std::string_view::npos) {
    return std::unexpected("Illegal alias: " + std::string(alias));
  }
  auto quoted = escapeIdentifier(alias);
  if (!quoted) return std::unexpected("Illegal alias: " + std::string(alias));
  return quoted;
}

std::expected<std::string, std::string> toJoinClause(const ForeignKey& fkey,
                                                     std::string_view tableName,
                                                     std::string_view alias) {
  auto quotedTable = escapeIdentifier(tableName);
  if (!quotedTable) return std::unexpected(quotedTable.error());
  if (!alias.empty()) {
    auto quotedAlias = escapeAlias(alias);
    if (!quotedAlias) return std::unexpected(quotedAlias.error());
    *quotedTable += " AS " + *quotedAlias;
  }
  // "ON" with nothing after it would only fail later, in the database, with
  // a message that hides the cause.
  if (fkey.sourceColNames.empty() || fkey.sourceColNames.size() != fkey.targetColNames.size()) {
    return std::unexpected("Illegal clause in JOIN: foreign key without matching column pairs: " +
                           fkey.toString());
  }
  std::vector<std::string> clauses;
  for (size_t i = 0; i < fkey.sourceColNames.size(); ++i) {
    auto clause = identifierClause(fkey.sourceTableName + "." + fkey.sourceColNames[i], "=",
                                   fkey.targetTableName + "." + fkey.targetColNames[i]);
    if (!clause) return std::unexpected("Illegal clause in JOIN: " + clause.error());
    clauses.push_back(std::move(*clause));
  }
  return "LEFT JOIN " + *quotedTable + " ON " + join(clauses, " AND ");
}

std::string joinSafeSQL(const std::vector<SafeSQL>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i].raw;
  }
  return out;
}

std::expected<std::string, std::string> makeSelectStmt(const std::vector<std::string>& tableNames,
                                                       const std::vector<ForeignKey>& joins,
                                                       const std::vector<SafeSQL>& columns,
                                                       const std::vector<SafeSQL>& filterClauses,
                                                       const std::vector<SafeSQL>& orderClauses,
                                                       bool limit) {
  std::vector<FromTable> tables;
  tables.reserve(tableNames.size());
  for (const auto& name : tableNames) tables.push_back({name, ""});
  return makeSelectStmt(tables, joins, columns, filterClauses, orderClauses, limit);
}

std::expected<std::string, std::string> makeSelectStmt(const std::vector<FromTable>& tables,
                                                       const std::vector<ForeignKey>& joins,
                                                       const std::vector<SafeSQL>& columns,
                                                       const std::vector<SafeSQL>& filterClauses,
                                                       const std::vector<SafeSQL>& orderClauses,
                                                       bool limit) {
  if (tables.size() != joins.size() + 1) {
    return std::unexpected("MakeSelectStmt needs one more table name than joins");
  }
  for (const auto& t : tables) {
    if (t.table.empty()) continue;
    if (auto alias = escapeAlias(t.name); !alias) return std::unexpected(alias.error());
  }
  // The table itself, and the alias it goes by when it has one.
  auto split = [](const FromTable& t) -> std::pair<std::string_view, std::string_view> {
    if (t.table.empty()) return {t.name, {}};
    return {t.table, t.name};
  };
  auto [baseTable, baseAlias] = split(tables[0]);
  auto base = escapeIdentifier(baseTable);
  if (!base) return std::unexpected(base.error());
  if (!baseAlias.empty()) {
    auto quotedAlias = escapeAlias(baseAlias);
    if (!quotedAlias) return std::unexpected(quotedAlias.error());
    *base += " AS " + *quotedAlias;
  }
  std::string from = " FROM " + *base;
  for (size_t i = 0; i < joins.size(); ++i) {
    auto [table, alias] = split(tables[i + 1]);
    auto clause = toJoinClause(joins[i], table, alias);
    if (!clause) return std::unexpected(clause.error());
    from += " " + *clause;
  }
  std::string stmt = "SELECT " + joinSafeSQL(columns, ", ") + from;
  if (!filterClauses.empty()) stmt += " WHERE " + joinSafeSQL(filterClauses, " AND ");
  if (!orderClauses.empty()) stmt += " ORDER BY " + joinSafeSQL(orderClauses, ", ");
  if (limit) stmt += " LIMIT $1 OFFSET $2";
  logDebug("Query: {}", stmt);
  return stmt;
}

namespace {

// A column name quoted as one name: real databases have columns named
// "Billing City", "address2" or "LastName", and a dot inside a column name
// does not make it a qualified one.
std::expected<std::string, std::string> quoteColumn(std::string_view name) {
  auto quoted = quoteName(name);
  if (!quoted) return std::unexpected("Invalid column name: " + std::string(name));
  return quoted;
}

std::string placeholder(size_t index) { return "$" + std::to_string(index + 1); }

}  // namespace

namespace {

std::expected<std::string, std::string> insertInto(
    const std::expected<std::string, std::string>& table,
    const std::map<std::string, std::string>& values, const std::vector<std::string>& returning) {
  if (!table) return std::unexpected(table.error());
  if (values.empty()) return std::unexpected(std::string("All fields are empty"));
  std::vector<std::string> names;
  std::vector<std::string> params;
  for (const auto& [name, value] : values) {
    auto quoted = quoteColumn(name);
    if (!quoted) return std::unexpected(quoted.error());
    names.push_back(std::move(*quoted));
    params.push_back(placeholder(params.size()));
  }
  std::vector<SafeSQL> casts;
  for (const std::string& column : returning) {
    auto cast = makeCast(column, "text", "");
    if (!cast) return std::unexpected(cast.error());
    casts.push_back(std::move(*cast));
  }
  std::string stmt =
      "INSERT INTO " + *table + " (" + join(names, ", ") + ") VALUES (" + join(params, ", ") + ")";
  if (!casts.empty()) stmt += " RETURNING " + joinSafeSQL(casts, ", ");
  logDebug("Executing: {}", stmt);
  return stmt;
}

}  // namespace

std::expected<std::string, std::string> makeInsertStmt(
    std::string_view tableName, const std::map<std::string, std::string>& values,
    const std::vector<std::string>& returning) {
  return insertInto(escapeIdentifier(tableName), values, returning);
}

std::expected<std::string, std::string> makeInsertStmt(
    const TableNames& table, const std::map<std::string, std::string>& values,
    const std::vector<std::string>& returning) {
  return insertInto(quoteTable(table), values, returning);
}

std::expected<std::string, std::string> makeUpdateStmt(
    std::string_view tableName, std::map<std::string, std::string>& values,
    const std::map<std::string, std::string>& primaryKeys) {
  auto table = escapeIdentifier(tableName);
  if (!table) return std::unexpected(table.error());
  // Without these the statement would be "SET  WHERE" or, worse to read, an
  // UPDATE whose WHERE is cut short; refuse instead.
  if (values.empty()) return std::unexpected(std::string("All fields are empty"));
  if (primaryKeys.empty()) {
    return std::unexpected("Cannot update table without primary key: " + std::string(tableName));
  }
  auto withKeys = values;
  for (const auto& [name, value] : primaryKeys) withKeys[name] = value;
  std::vector<std::string> assignments;
  std::map<std::string, std::string> placeholders;  // column -> its parameter
  for (const auto& [name, value] : withKeys) {
    auto quoted = quoteColumn(name);
    if (!quoted) return std::unexpected(quoted.error());
    std::string param = placeholder(placeholders.size());
    placeholders.emplace(name, param);
    // A key column also among the values is set to the value it is found
    // by; one that is not stays out of the SET list.
    if (values.contains(name)) assignments.push_back(*quoted + " = " + param);
  }
  std::vector<std::string> conditions;
  for (const auto& [name, value] : primaryKeys) {
    conditions.push_back(*quoteColumn(name) + " = " + placeholders.at(name));
  }
  // Only now that nothing can fail: the caller binds keys from `values` too.
  values = std::move(withKeys);
  std::string stmt = "UPDATE " + *table + " SET " + join(assignments, ", ") + " WHERE " +
                     join(conditions, " AND ");
  logDebug("Executing: {}", stmt);
  return stmt;
}

}  // namespace dbsheet::sql
