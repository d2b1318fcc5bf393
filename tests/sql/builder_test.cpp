// Tests of the SQL builder: what each function lets through, how it quotes
// it, and what it refuses. No database is involved; the statements are
// compared as text.

#include "sql/builder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace dbsheet::sql {
namespace {

using namespace std::literals;

// Printable form of a test input, so NUL and invalid UTF-8 bytes show.
std::string show(std::string_view text) { return quoteGo(text); }

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(EscapeIdentifier, QuotesEveryDottedPart) {
  const auto cases = std::to_array<TextCase>({
      {"orders", R"("orders")"},
      {"test.orders", R"("test"."orders")"},
      {"test.orders.customer_id", R"("test"."orders"."customer_id")"},
      // Case, spaces and SQL punctuation stay inside the quotes.
      {"My Schema.Order Lines", R"("My Schema"."Order Lines")"},
      {"x; DROP TABLE y --", R"("x; DROP TABLE y --")"},
      {"O'Brien", R"("O'Brien")"},
      {"Straße", R"("Straße")"},
      // Empty parts are kept; the database rejects them, not the builder.
      {"", R"("")"},
      {"a..b", R"("a".""."b")"},
      {".", "\"\".\"\""},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    auto got = escapeIdentifier(c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(EscapeIdentifier, RefusesDoubleQuoteAndNulWithWholeName) {
  const auto bad = std::to_array<std::string_view>({
      R"(a"b)",
      R"(")",
      R"(test.or"ders.id)",
      R"(x"; DROP TABLE y; --)",
      "a\0b"sv,
      "test.\0"sv,
  });
  for (std::string_view input : bad) {
    SCOPED_TRACE(show(input));
    auto got = escapeIdentifier(input);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), "Illegal identifier: " + std::string(input));
  }
}

TEST(IsConstant, Forms) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  const auto cases = std::to_array<Case>({
      // Integers: sign, digits, 64-bit range and nothing else.
      {"0", true},
      {"42", true},
      {"-7", true},
      {"+7", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"1.5", false},
      {"1e3", false},
      {" 1", false},
      {"1 ", false},
      {"0x10", false},
      {"-", false},
      {"", false},
      // Quoted strings: exactly one quote at each end, none inside.
      {"''", true},
      {"'abc'", true},
      {"'a b -- c; d'", true},
      {"'%x_'", true},
      {"'", false},
      {"'''", false},
      {"''''", false},
      {"'a''b'", false},
      {"''a'", false},
      {"'a'b'", false},
      {"'a", false},
      {"a'", false},
      // A backslash could end the literal early where
      // standard_conforming_strings is off, so it is never a constant.
      {R"('a\')", false},
      {R"('a\b')", false},
      {"'a\0b'"sv, false},
      // Lists: flat, non-empty, no blanks beside commas.
      {"(1)", true},
      {"(1,2)", true},
      {"('a','b')", true},
      {"(-1,'x',+3)", true},
      {"('')", true},
      {"()", false},
      {"((1))", false},
      {"(1, 2)", false},
      {"(1 ,2)", false},
      {"(1,)", false},
      {"(,1)", false},
      {"(1", false},
      {"1)", false},
      {"(1.5)", false},
      {"(a)", false},
      // A comma inside a quoted element splits it into two halves.
      {"('a,b')", false},
      // The classic breakout for servers that read backslash escapes.
      {R"(('a\',' OR true --'))", false},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    EXPECT_EQ(isConstant(c.input), c.expected);
  }
}

TEST(EscapeIdentifierOrConstant, ConstantsPassNamesAreQuoted) {
  const auto cases = std::to_array<TextCase>({
      {"42", "42"},
      {"'x'", "'x'"},
      {R"('a"b')", R"('a"b')"},  // harmless inside a string literal
      {"(1,2)", "(1,2)"},
      {"test.orders.id", R"("test"."orders"."id")"},
      {"1.5", R"("1"."5")"},
      {"'a''b'", R"("'a''b'")"},
      {"(1, 2)", R"x("(1, 2)")x"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    auto got = escapeIdentifierOrConstant(c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  EXPECT_EQ(escapeIdentifierOrConstant(R"(t.x"y)").error(), R"(Illegal identifier: t.x"y)");
}

TEST(IsValidForLabel, LettersAndUnderscoreOnly) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  const auto cases = std::to_array<Case>({
      {"name", true},
      {"customer_id", true},
      {"_", true},
      {"OrderDate", true},
      {"Straße", true},
      {"имя", true},
      {"名前", true},
      {"", false},
      {"id2", false},
      {"2", false},
      {"first name", false},
      {"orders.id", false},
      {"a-b", false},
      {"a:b", false},
      {"a\0b"sv, false},
      {"€", false},
      {"a\u00A0b", false},  // no-break space
      // Digits, numbers, symbols and marks of other scripts are no letters.
      {"a\u0663", false},  // Arabic-Indic digit three
      {"\u0E50", false},   // Thai digit zero
      {"\u2160", false},   // Roman numeral one
      {"\u24B6", false},   // circled A
      {"a\u0903", false},  // Devanagari sign visarga
      {"\u01C5", true},    // title-case Dž
      {"\u02B0", true},    // modifier letter small h
      // Not valid UTF-8: Latin-1 byte, overlong "/", surrogate, beyond
      // U+10FFFF, truncated sequence, stray continuation byte.
      {"caf\xE9", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xC3", false},
      {"a\x80", false},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    EXPECT_EQ(isValidForLabel(c.input), c.expected);
  }
}

TEST(MakeFilterClause, OperatorAndRightHandSide) {
  const std::string_view lhs = "test.orders.qty";
  const auto cases = std::to_array<TextCase>({
      // The longest operator that prefixes the filter wins.
      {"<=5", R"("test"."orders"."qty" <= 5)"},
      {">= 5", R"("test"."orders"."qty" >= 5)"},
      {"<5", R"("test"."orders"."qty" < 5)"},
      {"> -5", R"("test"."orders"."qty" > -5)"},
      {"=5", R"("test"."orders"."qty" = 5)"},
      {"=   'abc'", R"("test"."orders"."qty" = 'abc')"},
      {"LIKE 'a%'", R"("test"."orders"."qty" LIKE 'a%')"},
      {"LIKE'%b_'", R"("test"."orders"."qty" LIKE '%b_')"},
      {"= ('a','b')", R"("test"."orders"."qty" = ('a','b'))"},
      // Anything that is not a constant compares with a column.
      {"= test.orders.price", R"("test"."orders"."qty" = "test"."orders"."price")"},
      {"= 1.5", R"("test"."orders"."qty" = "1"."5")"},
      {"= 'a''b'", R"("test"."orders"."qty" = "'a''b'")"},
      {"= 'x' OR true", R"("test"."orders"."qty" = "'x' OR true")"},
      // Trailing blanks are part of the right-hand side.
      {"= 5 ", R"("test"."orders"."qty" = "5 ")"},
      {"= abc  ", R"("test"."orders"."qty" = "abc  ")"},
      // Only the first operator counts.
      {"<>5", R"("test"."orders"."qty" < ">5")"},
      {"=", R"("test"."orders"."qty" = "")"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    auto got = MakeFilterClause(lhs, c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->raw, c.expected);
  }
}

TEST(MakeFilterClause, Refusals) {
  struct Case {
    std::string_view lhs;
    std::string_view filter;
    std::string_view error;
  };
  const auto cases = std::to_array<Case>({
      {"t.c", "like 'a%'", "No supported filter operator in: like 'a%'"},
      {"t.c", " =5", "No supported filter operator in:  =5"},
      {"t.c", "", "No supported filter operator in: "},
      {"t.c", "5", "No supported filter operator in: 5"},
      {"t.c", "!=5", "No supported filter operator in: !=5"},
      {"t.c", "IN (1,2)", "No supported filter operator in: IN (1,2)"},
      {"t.c", R"(= a"b)", R"(Illegal right-hand side of clause: a"b (Illegal identifier: a"b))"},
      {R"(t."c)", "=1", R"(Illegal left-hand side of clause: t."c (Illegal identifier: t."c))"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.lhs) + " " + show(c.filter));
    auto got = MakeFilterClause(c.lhs, c.filter);
    ASSERT_FALSE(got.has_value()) << got->raw;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(MakeClause, ChecksLeftThenRightThenOperator) {
  EXPECT_EQ(MakeClause("1", "=", "1")->raw, "1 = 1");
  EXPECT_EQ(MakeClause("a", "like", "'x'").error(), "Illegal operator: like");
  EXPECT_EQ(MakeClause("a", "<>", "1").error(), "Illegal operator: <>");
  EXPECT_EQ(MakeClause("a", "= 1 OR", "1").error(), "Illegal operator: = 1 OR");
  EXPECT_EQ(MakeClause(R"(a")", "<>", R"(b")").error(),
            R"(Illegal left-hand side of clause: a" (Illegal identifier: a"))");
  EXPECT_EQ(MakeClause("a", "<>", R"(b")").error(),
            R"(Illegal right-hand side of clause: b" (Illegal identifier: b"))");
}

TEST(MakeCast, TypeAndAlias) {
  struct Case {
    std::string_view identifier, castType, alias, expected;
  };
  const auto cases = std::to_array<Case>({
      {"t.c", "", "", R"("t"."c")"},
      {"t.c", "text", "", R"(CAST("t"."c" AS text))"},
      {"t.c", "numeric", "total", R"(CAST("t"."c" AS numeric) AS "total")"},
      {"c", "", "Col Alias", R"("c" AS "Col Alias")"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.identifier) + " " + show(c.castType) + " " + show(c.alias));
    auto got = MakeCast(c.identifier, c.castType, c.alias);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->raw, c.expected);
  }
}

TEST(MakeCast, Refusals) {
  struct Case {
    std::string_view identifier, castType, alias, error;
  };
  const auto cases = std::to_array<Case>({
      {"t.c", "int", "", "Unsupported SQL type: int"},
      {"t.c", "TEXT", "", "Unsupported SQL type: TEXT"},
      {"t.c", "text) --", "", "Unsupported SQL type: text) --"},
      {R"(t"c)", "int", "", R"(Illegal identifier: t"c)"},
      {"t.c", "text", R"(a")", R"(Illegal identifier: a")"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.identifier) + " " + show(c.castType) + " " + show(c.alias));
    auto got = MakeCast(c.identifier, c.castType, c.alias);
    ASSERT_FALSE(got.has_value()) << got->raw;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(MakeNotNullAndOrderExpr, QuoteTheName) {
  EXPECT_EQ(MakeNotNull("test.orders.id")->raw, R"("test"."orders"."id" IS NOT NULL)");
  EXPECT_EQ(MakeOrderExpr("test.orders.id", true)->raw, R"("test"."orders"."id" ASC)");
  EXPECT_EQ(MakeOrderExpr("test.orders.id", false)->raw, R"("test"."orders"."id" DESC)");
  EXPECT_EQ(MakeNotNull(R"(a"b)").error(), R"(Illegal identifier: a"b)");
  EXPECT_EQ(MakeOrderExpr(R"(a"b)", true).error(), R"(Illegal identifier: a"b)");
}

ForeignKey orderLineToOrder() {
  return {.sourceTableName = "test.order_lines",
          .targetTableName = "test.orders",
          .sourceColNames = {"order_id", "shop_id"},
          .targetColNames = {"id", "shop"}};
}

TEST(ToJoinClause, CompositeKeyJoinsEqualitiesWithAnd) {
  auto got = toJoinClause(orderLineToOrder(), "test.orders");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got,
            R"(LEFT JOIN "test"."orders" ON "test"."order_lines"."order_id" = "test"."orders"."id")"
            R"( AND "test"."order_lines"."shop_id" = "test"."orders"."shop")");
}

TEST(ToJoinClause, CatalogNamesStayNames) {
  // Joined with "." these read 's.t.c' and 'x.y.z', which look like string
  // constants; they must still be quoted as names.
  ForeignKey fkey{.sourceTableName = "'s.t",
                  .targetTableName = "'x.y",
                  .sourceColNames = {"c'"},
                  .targetColNames = {"z'"}};
  EXPECT_EQ(*toJoinClause(fkey, "'x.y"),
            R"(LEFT JOIN "'x"."y" ON "'s"."t"."c'" = "'x"."y"."z'")");
}

TEST(ToJoinClause, Refusals) {
  ForeignKey badSource = orderLineToOrder();
  badSource.sourceColNames[1] = R"(shop"id)";
  ForeignKey badTarget = orderLineToOrder();
  badTarget.targetColNames[0] = R"(i"d)";
  ForeignKey uneven = orderLineToOrder();
  uneven.targetColNames.pop_back();
  ForeignKey empty = orderLineToOrder();
  empty.sourceColNames.clear();
  empty.targetColNames.clear();

  EXPECT_EQ(toJoinClause(orderLineToOrder(), R"(test."orders)").error(),
            R"(Illegal identifier: test."orders)");
  EXPECT_EQ(toJoinClause(badSource, "test.orders").error(),
            R"(Illegal clause in JOIN: Illegal left-hand side of clause: test.order_lines.shop"id)"
            R"( (Illegal identifier: test.order_lines.shop"id))");
  EXPECT_EQ(toJoinClause(badTarget, "test.orders").error(),
            R"(Illegal clause in JOIN: Illegal right-hand side of clause: test.orders.i"d)"
            R"( (Illegal identifier: test.orders.i"d))");
  for (const ForeignKey& fkey : {uneven, empty}) {
    SCOPED_TRACE(fkey.ToString());
    auto got = toJoinClause(fkey, "test.orders");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().starts_with("Illegal clause in JOIN: ")) << got.error();
  }
}

TEST(MakeSelectStmt, Statements) {
  const std::vector<SafeSQL> columns = {{R"("test"."orders"."id")"}, {R"("test"."orders"."qty")"}};
  const std::vector<SafeSQL> filters = {{R"("test"."orders"."qty" > 1)"},
                                        {R"("test"."orders"."id" < 9)"}};
  const std::vector<SafeSQL> orders = {{R"("test"."orders"."id" ASC)"},
                                       {R"("test"."orders"."qty" DESC)"}};
  struct Case {
    std::string_view name;
    std::vector<std::string> tableNames;
    std::vector<ForeignKey> joins;
    std::vector<SafeSQL> columns, filters, orders;
    bool limit;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"bare", {"test.orders"}, {}, columns, {}, {}, false,
       R"(SELECT "test"."orders"."id", "test"."orders"."qty" FROM "test"."orders")"},
      {"no columns", {"test.orders"}, {}, {}, {}, {}, false, R"(SELECT  FROM "test"."orders")"},
      {"base name keeps case and blanks", {"Sales.Order Lines"}, {}, {}, {}, {}, false,
       R"(SELECT  FROM "Sales"."Order Lines")"},
      {"everything",
       {"test.order_lines", "test.orders"},
       {orderLineToOrder()},
       columns, filters, orders, true,
       R"(SELECT "test"."orders"."id", "test"."orders"."qty" FROM "test"."order_lines")"
       R"( LEFT JOIN "test"."orders" ON "test"."order_lines"."order_id" = "test"."orders"."id")"
       R"( AND "test"."order_lines"."shop_id" = "test"."orders"."shop")"
       R"( WHERE "test"."orders"."qty" > 1 AND "test"."orders"."id" < 9)"
       R"( ORDER BY "test"."orders"."id" ASC, "test"."orders"."qty" DESC LIMIT $1 OFFSET $2)"},
      {"order without where", {"test.orders"}, {}, {columns[0]}, {}, {orders[0]}, false,
       R"(SELECT "test"."orders"."id" FROM "test"."orders" ORDER BY "test"."orders"."id" ASC)"},
      {"where and limit", {"test.orders"}, {}, {columns[0]}, {filters[0]}, {}, true,
       R"(SELECT "test"."orders"."id" FROM "test"."orders")"
       R"( WHERE "test"."orders"."qty" > 1 LIMIT $1 OFFSET $2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MakeSelectStmt(c.tableNames, c.joins, c.columns, c.filters, c.orders, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(MakeSelectStmt, Refusals) {
  struct Case {
    std::vector<std::string> tableNames;
    std::vector<ForeignKey> joins;
    std::string_view error;
  };
  const std::string_view countError = "MakeSelectStmt needs one more table name than joins";
  const std::vector<Case> cases = {
      {{}, {}, countError},
      {{"test.order_lines"}, {orderLineToOrder()}, countError},
      {{"test.order_lines", "test.orders"}, {}, countError},
      {{R"(test."orders)"}, {}, R"(Illegal identifier: test."orders)"},
      {{"test.order_lines", R"(test.ord"ers)"}, {orderLineToOrder()},
       R"(Illegal identifier: test.ord"ers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tableNames));
    auto got = MakeSelectStmt(c.tableNames, c.joins, {}, {}, {}, false);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(MakeInsertStmt, Statements) {
  const std::map<std::string, std::string> values = {{"note", "hi"}, {"customer_id", "3"}};
  EXPECT_EQ(*MakeInsertStmt("test.orders", values, {}),
            R"(INSERT INTO "test"."orders" (customer_id, note) VALUES (:customer_id, :note))");
  EXPECT_EQ(*MakeInsertStmt("test.orders", values, {"id", "Shop Id"}),
            R"(INSERT INTO "test"."orders" (customer_id, note) VALUES (:customer_id, :note))"
            R"( RETURNING CAST("id" AS text), CAST("Shop Id" AS text))");
}

TEST(MakeInsertStmt, Refusals) {
  struct Case {
    std::string_view tableName;
    std::map<std::string, std::string> values;
    std::vector<std::string> returning;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"test.orders", {}, {"id"}, "All fields are empty"},
      {R"(test."orders)", {}, {}, R"(Illegal identifier: test."orders)"},
      {"test.orders", {{"col1", "x"}}, {}, "Invalid column name: col1"},
      {"test.orders", {{"note", "x"}, {"a) VALUES (1); --", "x"}}, {},
       "Invalid column name: a) VALUES (1); --"},
      {"test.orders", {{"note", "x"}}, {R"(i"d)"}, R"(Illegal identifier: i"d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.tableName) + " " + ::testing::PrintToString(c.values));
    auto got = MakeInsertStmt(c.tableName, c.values, c.returning);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(MakeUpdateStmt, BindsKeysIntoValues) {
  std::map<std::string, std::string> values = {{"note", "hi"}, {"qty", ""}};
  auto got = MakeUpdateStmt("test.orders", values, {{"id", "7"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, R"(UPDATE "test"."orders" SET note = :note, qty = :qty WHERE "id" = :id)");
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"id", "7"}, {"note", "hi"}, {"qty", ""}}));
}

TEST(MakeUpdateStmt, KeyColumnInValuesKeepsItsCurrentValue) {
  std::map<std::string, std::string> values = {{"id", "99"}, {"shop", "2"}, {"note", "x"}};
  auto got = MakeUpdateStmt("test.orders", values, {{"id", "7"}, {"shop", "1"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, R"(UPDATE "test"."orders" SET id = :id, note = :note, shop = :shop)"
                  R"( WHERE "id" = :id AND "shop" = :shop)");
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"id", "7"}, {"note", "x"}, {"shop", "1"}}));
}

TEST(MakeUpdateStmt, RefusalsLeaveValuesAlone) {
  struct Case {
    std::string_view tableName;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> primaryKeys;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {R"(test."orders)", {{"note", "x"}}, {{"id", "1"}}, R"(Illegal identifier: test."orders)"},
      {"test.orders", {{"col2", "x"}}, {{"id", "1"}}, "Invalid column name: col2"},
      {"test.orders", {{"note", "x"}}, {{R"(i"d)", "1"}}, R"(Illegal identifier: i"d)"},
      // The key name is also a bare parameter name; it must not carry SQL.
      {"test.orders", {{"note", "x"}}, {{"id) OR (true", "1"}}, "Invalid column name: id) OR (true"},
      {"test.orders", {{"note", "x"}}, {{"id2", "1"}}, "Invalid column name: id2"},
      {"test.orders", {}, {{"id", "1"}}, "All fields are empty"},
      {"test.orders", {{"note", "x"}}, {}, "Cannot update table without primary key: test.orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.tableName) + " " + ::testing::PrintToString(c.values) + " " +
                 ::testing::PrintToString(c.primaryKeys));
    auto values = c.values;
    auto got = MakeUpdateStmt(c.tableName, values, c.primaryKeys);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
}  // namespace dbsheet::sql
