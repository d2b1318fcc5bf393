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

using Answer = std::expected<std::vector<std::optional<std::string>>, db::Error>;

struct RecordedQuery {
  std::string sql;
  std::vector<std::string> params;
};

// Tables public.orders (id, qty, note) joined to test.products (id, name,
// qty), as formula::testing::TestSheet holds them.
struct PushedSheet {
  formula::testing::TestSheet sheet;
  AggregateSource source;
  std::vector<RecordedQuery> queries;  // every statement run, in order
  Answer reply = std::vector<std::optional<std::string>>{"42", "3"};  // what each returns
  QueryOneRow run = [this](const std::string& sql, const std::vector<std::string>& params) {
    queries.push_back({sql, params});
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
constexpr std::string_view kQty = R"("public"."orders"."qty")";

// The inner statement over the sheet's rows; `window` adds its LIMIT.
std::string inner(std::string_view columns, bool window, std::string_view where = "") {
  return "SELECT " + std::string(columns) + R"( FROM "public"."orders")" + std::string(kJoin) +
         std::string(where) + (window ? " LIMIT $1 OFFSET $2" : "");
}
std::string val(std::string_view column) { return std::string(column) + R"( AS "val")"; }
std::string valCond(std::string_view v, std::string_view c) {
  return val(v) + ", " + std::string(c) + R"( AS "cond")";
}

struct PushDownCase {
  std::string_view formula;
  std::vector<std::optional<std::string>> reply;
  std::string sql;
  std::vector<std::string> params;  // count and offset of a window, then a criterion's value
  std::string_view expected;
};

TEST(PushDown, StatementsAndWindows) {
  const std::string cond = R"(("sq"."cond" > CAST($3 AS numeric)))";
  const PushDownCase cases[] = {
      {"=SUM(qty1:qty10)",
       {"42"},
       "SELECT SUM(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"10", "0"},
       "42"},
      {"=SUM(qty3:qty)",
       {"42"},
       "SELECT SUM(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"9223372036854775805", "2"},
       "42"},
      // A whole column needs no window.
      {"=SUM(qty:qty)",
       {"1"},
       "SELECT SUM(sq.val) FROM (" + inner(val(kQty), false) + ") sq",
       {},
       "1"},
      // A reversed range is the same range.
      {"=SUM(qty5:qty2)",
       {"1"},
       "SELECT SUM(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"4", "1"},
       "1"},
      {"=MAX(qty2:qty4, 50)",
       {"42"},
       "SELECT MAX(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"3", "1"},
       "50"},
      {"=MIN(orders.qty1:orders.qty2)",
       {"7"},
       "SELECT MIN(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"2", "0"},
       "7"},
      {"=PRODUCT(qty1:qty2, 2)",
       {"12.50"},
       "SELECT gridmeta.mul(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"2", "0"},
       "25"},
      {"=SUM(test.products.qty1:test.products.qty3)",
       {"600"},
       "SELECT SUM(sq.val) FROM (" + inner(val(R"("test"."products"."qty")"), true) + ") sq",
       {"3", "0"},
       "600"},
      {"=AVERAGE(qty1:qty2, 4)",
       {"12", "2"},
       "SELECT SUM(sq.val), COUNT(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"2", "0"},
       "5.33333333333333"},
      {"=AVERAGE(qty4:qty9)",
       {std::nullopt, "0"},
       "SELECT SUM(sq.val), COUNT(sq.val) FROM (" + inner(val(kQty), true) + ") sq",
       {"6", "3"},
       "error: an average of no values"},
      // Conditional aggregates: the criterion picks among the window's rows.
      {R"(=SUMIF(qty1:qty, ">5"))",  // from the first row to the end: no window
       {"12", "2"},
       "SELECT COALESCE(SUM(sq.val), 0), COUNT(sq.val) FROM (" + inner(valCond(kQty, kQty), false) +
           ") sq WHERE " + R"(("sq"."cond" > CAST($1 AS numeric)))",
       {"5"},
       "12"},
      {R"(=COUNTIF(qty2:qty3, ">5"))",
       {"0", "2"},
       "SELECT 0, COUNT(*) FROM (" + inner(valCond(kQty, kQty), true) + ") sq WHERE " + cond,
       {"2", "1", "5"},
       "2"},
      {R"(=COUNTIF(qty:qty, ">5"))",
       {"0", "2"},
       "SELECT 0, COUNT(*) FROM (" + inner(valCond(kQty, kQty), false) + ") sq WHERE " +
           R"(("sq"."cond" > CAST($1 AS numeric)))",
       {"5"},
       "2"},
      {R"(=AVERAGEIF(qty2:qty3, ">=5", test.products.qty2:test.products.qty3))",
       {"500", "2"},
       "SELECT COALESCE(SUM(sq.val), 0), COUNT(sq.val) FROM (" +
           inner(valCond(R"("test"."products"."qty")", kQty), true) + ") sq WHERE " +
           R"(("sq"."cond" >= CAST($3 AS numeric)))",
       {"2", "1", "5"},
       "250"},
  };
  for (const PushDownCase& c : cases) {
    PushedSheet p;
    p.reply = c.reply;
    EXPECT_EQ(p.eval(c.formula), c.expected) << c.formula;
    ASSERT_EQ(p.queries.size(), 1u) << c.formula;
    EXPECT_EQ(p.queries[0].sql, c.sql) << c.formula;
    EXPECT_EQ(p.queries[0].params, c.params) << c.formula;
  }
}

// Criteria as spreadsheets read them, by the kind of the condition column:
// the clause the statement gets, and its bound value.
TEST(PushDown, CriteriaByColumnKind) {
  struct Case {
    std::string_view criterion;
    std::string_view type;  // of orders.note
    std::string where;
    std::vector<std::string> params;
  };
  const std::string col = R"("sq"."cond")";
  const std::string text = "CAST(" + col + " AS text)";
  const Case cases[] = {
      {"shipped",
       "text",
       "(lower(" + text + R"() COLLATE "C" = lower(CAST($1 AS text)) COLLATE "C"))",
       {"shipped"}},
      {"ship*", "text", "(" + text + " ILIKE CAST($1 AS text) ESCAPE '!')", {"ship%"}},
      {"<>5~*%",
       "text",
       "(" + col + " IS NULL OR " + text + " NOT ILIKE CAST($1 AS text) ESCAPE '!')",
       {"5*!%"}},
      {"<>apple",
       "text",
       "(" + col + " IS NULL OR lower(" + text + R"() COLLATE "C" <> lower(CAST($1 AS text)) )" +
           R"(COLLATE "C"))",
       {"apple"}},
      {"", "text", "(" + col + " IS NULL OR " + text + " = '')", {}},
      {"<>", "text", "(" + text + " <> '')", {}},
      // A number criterion never meets a text; "<>5" meets every text.
      {">5", "text", "FALSE", {}},
      {"<>5", "text", "(" + col + " IS NULL OR " + col + " IS NOT NULL)", {}},
      {"0.05",
       "real",
       R"((CAST(CAST("sq"."cond" AS text) AS numeric) = CAST($1 AS numeric)))",
       {"0.05"}},
      {">2024-01-31",
       "date",
       R"((("sq"."cond" - DATE '1899-12-30') > CAST($1 AS numeric)))",
       {"45322"}},
      {"TRUE", "boolean", "(" + col + " = CAST($1 AS boolean))", {"true"}},
      {"next week", "date", "FALSE", {}},
  };
  for (const Case& c : cases) {
    PushedSheet p;
    p.source.orderedCols[0][2].dataType = std::string(c.type);
    p.reply = std::vector<std::optional<std::string>>{"0", "1"};
    const std::string formula = "=COUNTIF(note:note, \"" + std::string(c.criterion) + "\")";
    EXPECT_EQ(p.eval(formula), "1") << formula;
    ASSERT_EQ(p.queries.size(), 1u) << formula;
    const std::string& sql = p.queries[0].sql;
    EXPECT_EQ(sql.substr(sql.find(") sq WHERE ") + 11), c.where) << formula;
    EXPECT_EQ(p.queries[0].params, c.params) << formula;
  }
}

// Regression: ranges over database columns ignored the sheet's filters
// while single references honoured them, so SUM(total1:total2) added rows
// the grid did not show.
TEST(PushDown, WindowsAreTheRowsTheSheetShows) {
  const std::string order = R"( ORDER BY "public"."orders"."qty" DESC, "public"."orders"."id" ASC)";
  const std::string where = R"( WHERE "public"."orders"."note" = 'red')";
  for (std::string_view formula : {"=SUM(qty1:qty2)", "=AVERAGE(qty1:qty2)",
                                   R"(=SUMIF(qty1:qty2, ">1"))", R"(=COUNTIF(qty1:qty2, ">1"))"}) {
    PushedSheet p;
    p.source.filters = {{R"("public"."orders"."note" = 'red')"}};
    p.source.order = {{R"("public"."orders"."qty" DESC)"}, {R"("public"."orders"."id" ASC)"}};
    p.eval(formula);
    ASSERT_EQ(p.queries.size(), 1u) << formula;
    EXPECT_NE(p.queries[0].sql.find(where + order + " LIMIT $1 OFFSET $2) sq"), std::string::npos)
        << formula << ": " << p.queries[0].sql;
  }
  // A whole column is every row the filters let through, in no order.
  PushedSheet p;
  p.source.filters = {{R"("public"."orders"."note" = 'red')"}};
  p.source.order = {{R"("public"."orders"."qty" DESC)"}};
  p.eval("=SUM(qty:qty)");
  EXPECT_EQ(p.queries.at(0).sql,
            "SELECT SUM(sq.val) FROM (" + inner(val(kQty), false, where) + ") sq");
}

// Columns are read as the grid shows them; columns without numbers give
// no values and cost no statement.
TEST(PushDown, ValuesByColumnType) {
  struct Case {
    std::string_view type;  // of orders.note
    std::string_view formula;
    size_t queries;
    std::string value;  // the inner statement's value column
    std::string_view expected;
  };
  const std::string note = R"("public"."orders"."note")";
  const Case cases[] = {
      {"real", "=SUM(note:note)", 1, "CAST(CAST(" + note + " AS text) AS numeric)", "42"},
      {"money", "=SUM(note:note)", 1, "CAST(" + note + " AS numeric)", "42"},
      {"date", "=MAX(note:note)", 1, "(" + note + " - DATE '1899-12-30')", "1900-02-10"},
      {"text", "=SUM(note:note)", 0, "", "0"},
      {"text", "=MAX(note:note)", 0, "", "0"},
      {"boolean", "=AVERAGE(note:note)", 0, "", "error: an average of no values"},
      {"text", "=COUNT(note1:note3)", 0, "", "0"},
      {"date", "=COUNT(note1:note3)", 1, "(" + note + " - DATE '1899-12-30')", "42"},
      {"text", "=COUNTA(note:note)", 1, note, "42"},
      {"text", R"(=SUMIF(note:note, "x"))", 0, "", "0"},
  };
  for (const Case& c : cases) {
    PushedSheet p;
    p.source.orderedCols[0][2].dataType = std::string(c.type);
    p.reply = std::vector<std::optional<std::string>>{"42"};
    EXPECT_EQ(p.eval(c.formula), c.expected) << c.type << " " << c.formula;
    ASSERT_EQ(p.queries.size(), c.queries) << c.type << " " << c.formula;
    if (c.queries == 0) continue;
    EXPECT_NE(p.queries[0].sql.find("SELECT " + c.value + R"( AS "val")"), std::string::npos)
        << c.type << " " << c.formula << ": " << p.queries[0].sql;
  }
}

// Regression: a saved formula whose aggregate the database refused failed
// every load of its sheet (500), and the sheet could not be mended from
// the page. What the data or the formula caused is the cell's error value.
TEST(PushDown, RefusalsTheDataCausedAreErrorValues) {
  struct Case {
    std::string sqlstate;
    std::string_view expected;
  };
  const Case cases[] = {
      {"22007", "error: the database could not read a value: invalid input syntax for type date"},
      {"22003", "error: the result is too large a number"},
      {"42702", "error: the database no longer has the column: invalid input syntax for type date"},
      {"42883",
       "error: the column's values cannot be computed with: invalid input syntax for "
       "type date"},
  };
  for (const Case& c : cases) {
    PushedSheet p;
    p.reply = std::unexpected(db::Error(
        "ERROR:  invalid input syntax for type date\nLINE 1: ... (SQLSTATE " + c.sqlstate + ")",
        c.sqlstate));
    EXPECT_EQ(p.eval("=SUM(qty1:qty2)"), c.expected) << c.sqlstate;
  }
  // A result beyond the double range is #NUM!.
  PushedSheet p;
  p.reply = std::vector<std::optional<std::string>>{"1" + std::string(400, '0')};
  EXPECT_EQ(p.eval("=PRODUCT(qty:qty)"), "error: the result is too large a number");
  // Failures of the database itself still end the request.
  p.reply = std::unexpected(db::Error("ERROR:  canceling statement (SQLSTATE 57014)", "57014"));
  EXPECT_THROW(p.eval("=SUM(qty:qty)"), db::Error);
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
  EXPECT_NE(
      log.find("Executing SELECT SUM(sq.val) FROM (" + inner(val(kQty), true) + ") sq (3, 1)\n"),
      std::string::npos)
      << log;
}

TEST(PushDown, TodayIsTheDatabaseDate) {
  PushedSheet p;
  p.reply = std::vector<std::optional<std::string>>{"2026-12-16"};
  EXPECT_EQ(p.eval(R"(=CONCAT(TODAY(), " ", today()))"), "2026-12-16 2026-12-16");
  ASSERT_EQ(p.queries.size(), 1u);
  EXPECT_EQ(p.queries[0].sql, "SELECT CAST(current_date AS text)");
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
