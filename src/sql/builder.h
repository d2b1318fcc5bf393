// SQL statement builder: turns table and column names, filters, orderings and
// values into SQL text. Names are quoted part by part, constants are limited
// to a few harmless forms, operators and cast types come from fixed lists,
// and everything else travels as a positional ($1) or named (:name)
// parameter. The builder keeps no state and does no I/O besides logging the
// finished statements; every refusal is an error value whose message says
// what was refused, and no partial text is ever returned.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace dbsheet::sql {

// One piece of SQL text made by this builder (a result column, a filter
// clause, an order expression). Callers collect these and hand them back to
// MakeSelectStmt; they should never build one from user text themselves.
struct SafeSQL {
  std::string raw;
};

// Comparison operators accepted by MakeClause. Matching is exact and
// case-sensitive: "like" is not "LIKE". The filter box reads more (filter.cpp).
inline const std::vector<std::string> operators = {"=", "<", "<=", ">", ">=", "LIKE"};

// Cast types accepted by MakeCast.
inline const std::vector<std::string> sqlTypes = {"text", "numeric"};

// Splits `identifier` at every "." and wraps each part in double quotes:
// "s.t.c" -> "\"s\".\"t\".\"c\"". Case and any other characters inside a part
// are kept. A part holding a double quote, or a NUL byte anywhere, is refused
// with "Illegal identifier: <identifier>".
std::expected<std::string, std::string> escapeIdentifier(std::string_view identifier);

// One name quoted whole, dots and blanks included: "\"test.customers\"". A
// name that is empty or holds a double quote or NUL is refused with
// "Illegal identifier: <name>".
std::expected<std::string, std::string> quoteName(std::string_view name);

// A table's schema and name, each quoted whole: "\"s\".\"t\"". Refused as
// quoteName refuses either part. Unlike escapeIdentifier on the full name,
// a dot inside either part never makes another table of it.
std::expected<std::string, std::string> quoteTable(const TableNames& names);

// True when `raw` may go into SQL unquoted: a decimal 64-bit integer with an
// optional sign; a text in single quotes without inner quotes, backslashes or
// NUL bytes; or a parenthesised, comma-separated list of those (no nesting,
// no spaces beside the commas, not empty).
bool isConstant(std::string_view raw);

// `raw` unchanged when it is a constant, else escapeIdentifier(raw).
std::expected<std::string, std::string> escapeIdentifierOrConstant(std::string_view raw);

// True when `name` is non-empty, valid UTF-8, and every character is a
// Unicode letter or "_". Such a name can be used bare in SQL and as the name
// of a named parameter.
bool isValidForLabel(std::string_view name);

// The quoted identifier, cast with "CAST(x AS type)" when `castType` is not
// empty (it must be one of sqlTypes, else "Unsupported SQL type: <type>"),
// followed by " AS <quoted alias>" when `alias` is not empty.
std::expected<SafeSQL, std::string> makeCast(std::string_view identifier, std::string_view castType,
                                             std::string_view alias);

// How an aggregate reads the values of a column.
enum class AggregateForm {
  kAsIs,          // the column
  kNumeric,       // CAST(col AS numeric): money without its currency sign
  kShownNumeric,  // CAST(CAST(col AS text) AS numeric): a real as the grid shows it, exactly
  kDayNumber,     // (col - DATE '1899-12-30'): a date as spreadsheets number days
};

// The column's value in `form`, followed by " AS <quoted alias>" when
// `alias` is not empty.
std::expected<SafeSQL, std::string> makeAggregateValue(std::string_view identifier,
                                                       AggregateForm form, std::string_view alias);

// "<quoted identifier> IS NOT NULL".
std::expected<SafeSQL, std::string> makeNotNull(std::string_view identifier);

// "<lhs> <op> <rhs>", each side a constant or a quoted identifier and `op`
// one of `operators`. Checks, and so errors, come in that order: left side,
// right side, operator.
std::expected<SafeSQL, std::string> makeClause(std::string_view lhs, std::string_view op,
                                               std::string_view rhs);

// What a filter box compares against: numbers pass bare only where the column
// holds numbers; elsewhere every value is a text literal that PostgreSQL
// reads as the column's type (dates, booleans, uuids). LIKE compares text:
// a column of any kind but Text is compared in its text form. A TextForm
// column is always compared in its text form.
enum class ValueKind { kUnknown, kNumber, kText, kTextForm, kOther };

// The kind of a column from information_schema.columns.data_type; Unknown
// for an empty type. Text: text, character varying, character, name, and
// the types information_schema calls USER-DEFINED (citext compares with
// LIKE as it is, without regard to case). TextForm: the built-in types
// PostgreSQL can neither compare for equality nor order (json, xml and the
// geometric types); they are compared and sorted by their text.
ValueKind kindOfType(std::string_view dataType);

// The kind of a column of a sheet: as kindOfType, except that of the types
// information_schema calls USER-DEFINED only citext has a LIKE of its own
// (Text, in a materialized view too); the others (enums, hstore, composite
// types, PostGIS's geometry) are of kind Other, compared in their text form
// by LIKE. Text still where the type's own name is not known.
ValueKind kindOfColumn(const Column& column);

struct FilterColumn {
  std::string name;  // full name "schema.table.column"
  ValueKind kind = ValueKind::kUnknown;
  // real or double precision: a number typed is compared as a value of the
  // column's own type ('21.35', as psql's price = '21.35'), since the
  // numeric 21.35 equals no float4 near it and the grid shows the float.
  bool inexact = false;
};

// What the filter of `column` of the sheet, named `name` in full, compares.
FilterColumn filterColumn(std::string name, const Column& column);

// The filter box of a column header, as people type it (see filter.cpp for
// the grammar): an optional operator (=, <>, !=, <, <=, >, >=, [NOT] LIKE,
// [NOT] ILIKE, [NOT] IN, IS [NOT] NULL; keywords in any case; none means =),
// then one value or a parenthesised list. A value is a number, text in
// single quotes ('' for a quote inside), a name from `sheetColumns` (full
// names; "table.column" or a bare column name match too, the filtered
// column's own table first), or else any other text, taken as a text
// constant. Blanks around the filter and around list elements are ignored;
// a blank filter matches every row ("TRUE"). Values reach SQL only as
// numbers, plain quoted literals or quoted names. Errors are short messages
// naming the column (its last name part), for the user to read.
std::expected<SafeSQL, std::string> makeFilterClause(const FilterColumn& column,
                                                     std::string_view filter,
                                                     const std::vector<std::string>& sheetColumns);

// A criterion of a conditional aggregate: MakeFilterClause over a column of
// unknown kind with no column names known, so every word is a text constant.
std::expected<SafeSQL, std::string> makeFilterClause(std::string_view lhs, std::string_view filter);

// Where an order puts NULL. PostgreSQL puts it after every value going up
// and before every value going down; kLast puts it after them both ways,
// as spreadsheets put blanks.
enum class Nulls { kDatabaseDefault, kLast };

// "<quoted identifier> ASC" or "... DESC", and " NULLS LAST" after DESC for
// Nulls::kLast (ASC puts NULL last already).
std::expected<SafeSQL, std::string> makeOrderExpr(std::string_view identifier, bool ascending,
                                                  Nulls nulls = Nulls::kDatabaseDefault);

// "CAST(<quoted identifier> AS text) ASC" or "... DESC", NULL placed as by
// makeOrderExpr: the values in the order of their text, for a type
// PostgreSQL has no order of its own for.
std::expected<SafeSQL, std::string> makeTextOrderExpr(std::string_view identifier, bool ascending,
                                                      Nulls nulls = Nulls::kDatabaseDefault);

// "row_number() OVER (ORDER BY <order>) - 1 AS <quoted alias>": each row's
// place, from 0, in that order. Refused when `order` is empty.
std::expected<SafeSQL, std::string> makeRowNumber(const std::vector<SafeSQL>& order,
                                                  std::string_view alias);

// Quotes `alias` as one name: refused with "Illegal alias: <alias>" when it
// is empty or holds a ".", a double quote or a NUL byte.
std::expected<std::string, std::string> escapeAlias(std::string_view alias);

// "LEFT JOIN <quoted tableName> [AS <quoted alias>] ON <src.col1> = <dst.col1>
// AND ..." over the column pairs of `fkey`, names taken as the key's source
// or target table name + "." + column (an alias there names that instance).
std::expected<std::string, std::string> toJoinClause(const ForeignKey& fkey,
                                                     std::string_view tableName,
                                                     std::string_view alias = {});

// The raw texts of `parts`, in order, separated by `sep`.
std::string joinSafeSQL(const std::vector<SafeSQL>& parts, std::string_view sep);

// A table of a statement's FROM list. A table that appears more than once
// goes by an alias the second time: `name` is what the statement's column
// names start with, `table` the full name of the table read under it.
struct FromTable {
  std::string name;
  std::string table;  // empty: the table named `name`, without an alias
};

// "SELECT <columns> FROM <base> <joins> [WHERE ...] [ORDER BY ...]
// [LIMIT $1 OFFSET $2]". `tableNames` holds the base table's full name, then
// the full name of each join's table in join order.
// REQUIRES: tableNames.size() == joins.size() + 1 (else an error is returned).
// Logs "Query: <statement>".
std::expected<std::string, std::string> makeSelectStmt(const std::vector<std::string>& tableNames,
                                                       const std::vector<ForeignKey>& joins,
                                                       const std::vector<SafeSQL>& columns,
                                                       const std::vector<SafeSQL>& filterClauses,
                                                       const std::vector<SafeSQL>& orderClauses,
                                                       bool limit);

// The same over `tables`: an entry with a `table` reads that table
// "AS <name>" (escapeAlias). The other form is this one without aliases.
std::expected<std::string, std::string> makeSelectStmt(const std::vector<FromTable>& tables,
                                                       const std::vector<ForeignKey>& joins,
                                                       const std::vector<SafeSQL>& columns,
                                                       const std::vector<SafeSQL>& filterClauses,
                                                       const std::vector<SafeSQL>& orderClauses,
                                                       bool limit);

// "INSERT INTO <table> ("a", "b") VALUES ($1, $2) [RETURNING CAST(..) ...]"
// with the column names of `values`, quoted whole, in map order; the caller
// binds the positional parameters from `values` in that order. A name
// holding a double quote or NUL is refused ("Invalid column name: <name>").
// Each `returning` column comes back as text. Logs "Executing: <statement>".
std::expected<std::string, std::string> makeInsertStmt(
    std::string_view tableName, const std::map<std::string, std::string>& values,
    const std::vector<std::string>& returning);
// The same into the table of `table`, its schema and name quoted whole
// (quoteTable).
std::expected<std::string, std::string> makeInsertStmt(
    const TableNames& table, const std::map<std::string, std::string>& values,
    const std::vector<std::string>& returning);

// "UPDATE <table> SET "a" = $1, ... WHERE "k" = $n AND ..." On success the
// key entries of `primaryKeys` are stored into `values` (replacing entries
// of the same name) and parameter $i is the i-th entry of `values` in map
// order, so the caller binds every parameter from `values` alone; on error
// `values` is left untouched. Names are refused as by makeInsertStmt.
// Logs "Executing: <statement>".
std::expected<std::string, std::string> makeUpdateStmt(
    std::string_view tableName, std::map<std::string, std::string>& values,
    const std::map<std::string, std::string>& primaryKeys);

}  // namespace dbsheet::sql
