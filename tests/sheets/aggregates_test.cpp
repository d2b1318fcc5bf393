// The statements the formula engine's aggregates become: formulas evaluated
// over the in-memory sheet of the formula tests, their aggregates pushed
// down through a fake database that records each statement.
#include "sheets/aggregates.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "formula/formula.h"
#include "formula/support/test_sheet.h"

namespace dbsheet {
namespace {

using formula::evalTokens;
using formula::parseFormula;
using formula::testing::show;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct RecordedQuery {
  std::string sql;
  int64_t count = 0;
  int64_t offset = 0;
};

// Tables public.orders (id, qty, note) joined to test.products (id, name,
// qty), as formula::testing::TestSheet holds them.
struct PushedSheet {
  formula::testing::TestSheet sheet;
  AggregateSource source;
  std::vector<RecordedQuery> queries;                           // every statement run, in order
  std::vector<std::optional<std::string>> reply = {"42", "3"};  // what each returns
  QueryOneRow run = [this](const std::string& sql, int64_t count, int64_t offset) {
    queries.push_back({sql, count, offset});
    return reply;
  };

  PushedSheet() {
    source.tableNames = sheet.data.tableNames;
    source.orderedCols = sheet.data.orderedCols;
    source.joins = {ForeignKey{.sourceTableName = "public.orders",
                               .targetTableName = "test.products",
                               .sourceColNames = {"product_id"},
                               .targetColNames = {"id"}}};
    sheet.data.aggregate = [this](const formula::AggregateQuery& query) {
      return pushDownAggregate(source, query, run);
    };
    sheet.data.currentDate = [this] { return databaseDate(run); };
  }
  PushedSheet(const PushedSheet&) = delete;
  PushedSheet& operator=(const PushedSheet&) = delete;

  std::string eval(std::string_view formula) {
    return show(evalTokens(sheet.data, parseFormula(formula)));
  }
};

constexpr std::string_view kJoin =
    R"( LEFT JOIN "test"."products" ON "public"."orders"."product_id" = "test"."products"."id")";

std::string joined(std::string_view val, std::string_view where = "") {
  return "SELECT " + std::string(val) + R"( AS "val" FROM "public"."orders")" + std::string(kJoin) +
         std::string(where) + " LIMIT $1 OFFSET $2";
}

struct PushDownCase {
  std::string_view formula;
  std::vector<std::optional<std::string>> reply;
  std::string sql;
  int64_t count, offset;
  std::string_view expected;
};

TEST(PushDown, StatementsAndWindows) {
  const PushDownCase cases[] = {
      {"=SUM(qty1:qty10)",
       {"42"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       10,
       0,
       "42"},
      {"=SUM(qty3:qty)",
       {"42"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       kMax - 2,
       2,
       "42"},
      {"=SUM(qty:qty)",
       {"1"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       kMax,
       0,
       "1"},
      // A window from row 0 to the open end: the count is held at the maximum.
      {"=SUM(qty0:qty)",
       {"1"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       kMax,
       -1,
       "1"},
      // First row above the last: a negative count, for the database to refuse.
      {"=SUM(qty5:qty2)",
       {"1"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       -2,
       4,
       "1"},
      {"=MAX(qty2:qty4, 50)",
       {"42"},
       "SELECT MAX(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       3,
       1,
       "50"},
      {"=MIN(orders.qty1:orders.qty2)",
       {"7"},
       "SELECT MIN(sq.val) FROM (" + joined(R"("orders"."qty")") + ") sq",
       2,
       0,
       "7"},
      {"=PRODUCT(qty1:qty2, 2)",
       {"12.50"},
       "SELECT gridmeta.mul(sq.val) FROM (" + joined(R"(CAST("qty" AS numeric))") + ") sq",
       2,
       0,
       "25"},
      {"=SUM(test.products.qty1:test.products.qty3)",
       {"600"},
       "SELECT SUM(sq.val) FROM (" + joined(R"("test"."products"."qty")") + ") sq",
       3,
       0,
       "600"},
      // AVERAGE reads the sheet's rows as SUM does; empty cells do not count.
      {"=AVERAGE(test.products.qty1:test.products.qty3)",
       {"600", "3"},
       "SELECT SUM(sq.val), COUNT(sq.val) FROM (" + joined(R"("test"."products"."qty")") + ") sq",
       3,
       0,
       "200"},
      {"=AVERAGE(qty1:qty2, 4)",
       {"12", "2"},
       "SELECT SUM(sq.val), COUNT(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       2,
       0,
       "5.33333333333333"},
      {"=AVERAGE(qty4:qty9)",
       {std::nullopt, "0"},
       "SELECT SUM(sq.val), COUNT(sq.val) FROM (" + joined(R"("qty")") + ") sq",
       6,
       3,
       "error: an average of no values"},
      // Conditional aggregates: the condition becomes the WHERE clause.
      {R"(=SUMIF(qty1:qty, ">5"))",
       {"12", "2"},
       "SELECT COALESCE(SUM(sq.val), 0), COUNT(*) FROM (" +
           joined(R"("qty")", R"( WHERE "qty" > 5)") + ") sq",
       kMax,
       0,
       "12"},
      {R"(=COUNTIF(qty1:qty, ">5"))",
       {"0", "2"},
       "SELECT 0, COUNT(*) FROM (" + joined(R"("qty")", R"( WHERE "qty" > 5)") + ") sq",
       kMax,
       0,
       "2"},
      {R"(=AVERAGEIF(qty2:qty3, ">=5", test.products.qty2:test.products.qty3))",
       {"500", "2"},
       "SELECT COALESCE(SUM(sq.val), 0), COUNT(*) FROM (" +
           joined(R"("test"."products"."qty")", R"( WHERE "qty" >= 5)") + ") sq",
       2,
       1,
       "250"},
      {R"(=SUMIF(note1:note3, "LIKE 'r%'", qty1:qty3))",
       {"5", "1"},
       "SELECT COALESCE(SUM(sq.val), 0), COUNT(*) FROM (" +
           joined(R"("qty")", R"( WHERE CAST("note" AS text) LIKE 'r%')") + ") sq",
       3,
       0,
       "5"},
  };
  for (const PushDownCase& c : cases) {
    PushedSheet p;
    p.reply = c.reply;
    EXPECT_EQ(p.eval(c.formula), c.expected) << c.formula;
    ASSERT_EQ(p.queries.size(), 1u) << c.formula;
    EXPECT_EQ(p.queries[0].sql, c.sql) << c.formula;
    EXPECT_EQ(p.queries[0].count, c.count) << c.formula;
    EXPECT_EQ(p.queries[0].offset, c.offset) << c.formula;
  }
}

// In a sheet that meets a table twice a bare column name could mean either
// instance: the statement names the instance the formula's name resolved to.
TEST(PushDown, RepeatedTableColumnsNameTheirInstance) {
  PushedSheet p;
  p.source.aliasTables = {{"orders~parent", "public.orders"}};
  p.reply = {"1"};
  EXPECT_EQ(p.eval("=SUM(qty1:qty2)"), "1");
  ASSERT_EQ(p.queries.size(), 1u);
  EXPECT_NE(p.queries[0].sql.find(R"(SELECT "public"."orders"."qty" AS "val")"), std::string::npos)
      << p.queries[0].sql;
}

// A window means the rows the grid shows: every pushed-down statement
// carries the sheet's order, or LIMIT/OFFSET would pick rows in whatever
// order PostgreSQL returns them.
TEST(PushDown, WindowsUseTheSheetOrder) {
  const std::string order = R"( ORDER BY "public"."orders"."qty" DESC, "public"."orders"."id" ASC)";
  for (std::string_view formula : {"=SUM(qty1:qty2)", "=AVERAGE(qty1:qty2)",
                                   R"(=SUMIF(qty1:qty2, ">1"))", R"(=COUNTIF(qty1:qty2, ">1"))"}) {
    PushedSheet p;
    p.source.order = {{R"("public"."orders"."qty" DESC)"}, {R"("public"."orders"."id" ASC)"}};
    p.eval(formula);
    ASSERT_EQ(p.queries.size(), 1u) << formula;
    EXPECT_NE(p.queries[0].sql.find(order + " LIMIT $1 OFFSET $2) sq"), std::string::npos)
        << formula << ": " << p.queries[0].sql;
  }
}

// The statement lines are debug lines.
struct DebugLog {
  DebugLog() { setLogLevel(LogLevel::kDebug); }
  ~DebugLog() { setLogLevel(LogLevel::kInfo); }
};

TEST(PushDown, LogsTheStatement) {
  DebugLog debug;
  PushedSheet p;
  ::testing::internal::CaptureStderr();
  p.eval("=SUM(qty2:qty4)");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Executing SELECT SUM(sq.val) FROM (" + joined(R"("qty")") + ") sq (3, 1)\n"),
            std::string::npos)
      << log;
}

TEST(PushDown, Errors) {
  PushedSheet p;
  p.reply = {"0", "0"};
  EXPECT_EQ(p.eval(R"(=AVERAGEIF(qty1:qty3, ">9"))"), "error: no row meets the condition");
  EXPECT_EQ(p.queries.size(), 1u);
  // The builder's refusal comes back as the error; nothing reaches the database.
  EXPECT_EQ(p.eval(R"(=SUMIF(qty1:qty3, "'unclosed"))"),
            "error: qty: text in quotes must end with a quote; write a quote inside as '': "
            "'unclosed");
  EXPECT_EQ(p.queries.size(), 1u);
}

// What the database returns that is no count or sum ends the request.
TEST(PushDown, BadDatabaseAnswersStop) {
  const std::vector<std::optional<std::string>> replies[] = {{}, {std::nullopt}, {"many"}};
  for (const auto& reply : replies) {
    PushedSheet p;
    p.reply = reply;
    EXPECT_THROW(p.eval("=COUNT(qty1:qty3)"), std::runtime_error) << reply.size();
  }
}

TEST(PushDown, Counting) {
  struct CountCase {
    std::string_view formula;
    std::string_view type;  // of orders.note
    size_t queries;
    std::string_view expected;
  };
  constexpr CountCase cases[] = {
      {"=COUNT(qty1:qty3)", "", 1, "2"},
      {"=COUNTA(note:note)", "text", 1, "2"},
      {"=COUNT(note1:note3, 5)", "integer", 1, "3"},
      // A text column holds no numbers: nothing to ask the database.
      {"=COUNT(note1:note3)", "text", 0, "0"},
      {"=COUNT(note1:note3)", "date", 0, "0"},
  };
  for (const CountCase& c : cases) {
    PushedSheet p;
    p.source.orderedCols[0][2].dataType = c.type;
    p.reply = {"2"};
    EXPECT_EQ(p.eval(c.formula), c.expected) << c.formula;
    ASSERT_EQ(p.queries.size(), c.queries) << c.formula;
    if (c.queries == 0) continue;
    std::string column = c.formula.find("qty") != std::string_view::npos ? "qty" : "note";
    EXPECT_EQ(p.queries[0].sql,
              "SELECT COUNT(sq.val) FROM (" + joined("\"" + column + "\"") + ") sq")
        << c.formula;
  }
  PushedSheet p;
  p.reply = {"2"};
  EXPECT_EQ(p.eval("=COUNT(qty2:qty3)"), "2");
  EXPECT_EQ(p.queries[0].count, 2);
  EXPECT_EQ(p.queries[0].offset, 1);
}

TEST(PushDown, TodayIsTheDatabaseDate) {
  PushedSheet p;
  p.reply = {"2026-12-16"};
  EXPECT_EQ(p.eval(R"(=CONCAT(TODAY(), " ", today()))"), "2026-12-16 2026-12-16");
  ASSERT_EQ(p.queries.size(), 1u);
  EXPECT_EQ(p.queries[0].sql,
            "SELECT CAST(current_date AS text), CAST($1 AS bigint), CAST($2 AS bigint)");
}

TEST(CreateAggregates, Statement) {
  EXPECT_STREQ(kCreateAggregatesSQL,
               "CREATE OR REPLACE AGGREGATE gridmeta.mul(numeric) (\n"
               "STYPE = numeric,\n"
               "INITCOND = 1,\n"
               "SFUNC = numeric_mul,\n"
               "COMBINEFUNC = numeric_mul,\n"
               "PARALLEL = SAFE\n"
               ")");
}

}  // namespace
}  // namespace dbsheet
