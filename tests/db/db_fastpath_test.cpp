// Tests of the database layer's fast paths against a real database (skipped
// when DBSHEET_PGHOST is not set): results read through the field index
// against a naive reading of the same values, transactions that send BEGIN
// only with their first statement, metadata statements prepared once per
// connection when DBSHEET_PREPARED_STATEMENTS=on, and none prepared by
// default.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"

namespace dbsheet::db {
namespace {

class FastPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* host = std::getenv("DBSHEET_PGHOST");
    if (!host || !*host) return;
    name_ = "t_db_fastpath_" + std::to_string(getpid());
    use("postgres");
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    use(name_);
  }
  static void TearDownTestSuite() {
    if (name_.empty()) return;
    try {
      use("postgres");
      exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      closePool();
    } catch (...) {
    }
  }
  void SetUp() override {
    if (name_.empty()) GTEST_SKIP() << "DBSHEET_PGHOST is not set";
  }

  // Reopens the pool with DBSHEET_PREPARED_STATEMENTS set to `value` (null:
  // unset) for one scope, and with the default afterwards.
  class PreparedSetting {
   public:
    explicit PreparedSetting(const char* value) { set(value); }
    ~PreparedSetting() { set(nullptr); }

   private:
    static void set(const char* value) {
      if (value) {
        setenv("DBSHEET_PREPARED_STATEMENTS", value, 1);
      } else {
        unsetenv("DBSHEET_PREPARED_STATEMENTS");
      }
      use(name_);
    }
  };

 private:
  static void use(const std::string& db) {
    closePool();
    std::string url = "postgresql:///" + db + "?host=" + std::getenv("DBSHEET_PGHOST");
    if (const char* port = std::getenv("DBSHEET_PGPORT"); port && *port) {
      url += "&port=" + std::string(port);
    }
    setenv("DATABASE_URL", url.c_str(), 1);
    openPool();
  }
  static inline std::string name_;
};

TEST_F(FastPath, FieldsReadAsTheServerSentThem) {
  // NULLs, empty texts, long texts and multi-byte text in every position of
  // a result with several rows and columns.
  auto r = exec(
      "SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE repeat('x', g) END, '', "
      "CASE WHEN g % 2 = 0 THEN 'é' || g END, g % 2 = 0 "
      "FROM generate_series(0, 40) g ORDER BY g");
  ASSERT_EQ(r.size(), 41u);
  ASSERT_EQ(r.columns(), 5u);
  for (size_t row = 0; row < r.size(); ++row) {
    SCOPED_TRACE(row);
    const int g = static_cast<int>(row);
    EXPECT_EQ(r.getInt(row, 0), g);
    if (g % 3 == 0) {
      EXPECT_TRUE(r.isNull(row, 1));
      EXPECT_EQ(r.text(row, 1), "");
      EXPECT_EQ(r.value(row, 1), std::nullopt);
    } else {
      EXPECT_FALSE(r.isNull(row, 1));
      EXPECT_EQ(r.text(row, 1), std::string(static_cast<size_t>(g), 'x'));
    }
    EXPECT_FALSE(r.isNull(row, 2));
    EXPECT_EQ(r.value(row, 2), std::optional<std::string>(""));
    if (g % 2 == 0) {
      EXPECT_EQ(r.text(row, 3), "é" + std::to_string(g));
    } else {
      EXPECT_TRUE(r.isNull(row, 3));
    }
    EXPECT_EQ(r.getBool(row, 4), g % 2 == 0);
  }
  // A copy reads the same fields; an empty result has no rows.
  Result copy = r;
  EXPECT_EQ(copy.text(40, 1), r.text(40, 1));
  EXPECT_EQ(exec("SELECT 1 WHERE false").size(), 0u);
  EXPECT_THROW(r.text(41, 0), Error);
  EXPECT_THROW(r.text(0, 5), Error);
  EXPECT_THROW(r.isNull(41, 0), Error);
  EXPECT_THROW(Result().text(0, 0), Error);
}

TEST_F(FastPath, TypedReadsTellNullFromEmptyText) {
  // Typed reads look at the text first; NULL and the empty text both read
  // as "" there and must still differ.
  auto r = exec(
      "SELECT NULL::int, NULL::bool, NULL::float8, NULL::int[], NULL::text[], "
      "'{}'::int[], '{}'::text[], ''::text, 'f'::bool, '-7'::int, '{\"\"}'::text[]");
  EXPECT_THROW(r.getInt(0, 0), Error);
  EXPECT_THROW(r.getBool(0, 1), Error);
  EXPECT_THROW(r.getDouble(0, 2), Error);
  EXPECT_EQ(r.getIntArray(0, 3), std::vector<int64_t>{});
  EXPECT_EQ(r.getTextArray(0, 4), std::vector<std::string>{});
  EXPECT_EQ(r.getIntArray(0, 5), std::vector<int64_t>{});
  EXPECT_EQ(r.getTextArray(0, 6), std::vector<std::string>{});
  EXPECT_THROW(r.getInt(0, 7), Error);  // empty text is not a number
  EXPECT_THROW(r.getDouble(0, 7), Error);
  EXPECT_FALSE(r.getBool(0, 7));
  EXPECT_FALSE(r.getBool(0, 8));
  EXPECT_EQ(r.getInt(0, 9), -7);
  EXPECT_EQ(r.getTextArray(0, 10), std::vector<std::string>{""});
}

TEST_F(FastPath, TransactionWithoutStatementsSendsNothing) {
  auto before = statementCount();
  {
    Tx tx;
    tx.commit();
  }
  {
    Tx tx;  // dropped without commit
  }
  EXPECT_EQ(statementCount() - before, 0u);

  // A transaction still holds its statements together.
  exec("CREATE TABLE lazy_tx (v int)");
  {
    Tx tx;
    tx.exec("INSERT INTO lazy_tx VALUES ($1)", {int64_t{1}});
    // Rolled back: never committed.
  }
  {
    Tx tx;
    tx.exec("INSERT INTO lazy_tx VALUES ($1)", {int64_t{2}});
    EXPECT_EQ(tx.exec("SELECT count(*) FROM lazy_tx").getInt(0, 0), 1);
    tx.commit();
  }
  auto r = exec("SELECT v FROM lazy_tx ORDER BY v");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.getInt(0, 0), 2);
  {
    Tx tx;
    auto failed = tx.tryExec("SELECT no_such_column FROM lazy_tx");
    EXPECT_FALSE(failed.has_value());
  }
}

// The names of the statements prepared on the connection `tx` runs on.
std::vector<std::string> preparedOn(Tx& tx) {
  auto r = tx.exec("SELECT name FROM pg_prepared_statements ORDER BY name");
  std::vector<std::string> names;
  for (size_t i = 0; i < r.size(); ++i) names.emplace_back(r.text(i, 0));
  return names;
}

// Behind a transaction-mode pooler, a name prepared on one server connection
// was executed on another, where it was missing or meant another process's
// statement ("prepared statement \"dbsheet_1\" already exists"). By default
// no statement may be left named on the server.
TEST_F(FastPath, NamedStatementsOnlyWhenPreparingIsOn) {
  exec("CREATE SCHEMA IF NOT EXISTS gridmeta; CREATE TABLE IF NOT EXISTS gridmeta.named (k int)");
  struct Case {
    const char* setting;  // null: unset
    bool named;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {"", false},
      {"off", false},
      {"on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    PreparedSetting setting(c.setting);
    // Through both paths: autocommit statements and a transaction.
    for (int64_t k = 0; k < 3; ++k) exec("SELECT k FROM gridmeta.named WHERE k = $1", {k});
    Tx tx;
    for (int64_t k = 0; k < 3; ++k) {
      tx.exec("SELECT count(*) FROM gridmeta.named WHERE k <> $1", {k});
      tx.execWithNames("SELECT k FROM gridmeta.named WHERE k = :k", {{"k", "1"}});
    }
    auto names = preparedOn(tx);
    if (c.named) {
      EXPECT_FALSE(names.empty());
    } else {
      EXPECT_EQ(names, std::vector<std::string>{});
    }
  }
  exec("DROP SCHEMA gridmeta CASCADE");
}

TEST_F(FastPath, MetadataStatementsStayCorrectWhenPrepared) {
  PreparedSetting on("on");
  const std::string select = "SELECT v FROM gridmeta.fastpath WHERE k = $1";
  // Refused while the table is missing, then prepared once it exists.
  exec("DROP SCHEMA IF EXISTS gridmeta CASCADE");
  EXPECT_FALSE(tryExec(select, {int64_t{1}}).has_value());
  exec("CREATE SCHEMA gridmeta; CREATE TABLE gridmeta.fastpath (k int, v text)");
  EXPECT_EQ(exec(select, {int64_t{1}}).size(), 0u);
  for (int64_t k = 0; k < 20; ++k) {
    exec("INSERT INTO gridmeta.fastpath VALUES ($1, $2)", {k, "v" + std::to_string(k)});
  }
  // Repeated executions with other values (past the point where the server
  // may switch to a generic plan) read each value's own rows.
  for (int64_t k = 0; k < 20; ++k) {
    auto r = exec(select, {k});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.text(0, 0), "v" + std::to_string(k));
  }
  // The same text inside a transaction, NULL parameters, and a table that
  // was dropped and made again with other columns.
  {
    Tx tx;
    EXPECT_EQ(tx.exec(select, {int64_t{3}}).text(0, 0), "v3");
    EXPECT_EQ(tx.exec(select, {nullptr}).size(), 0u);
    tx.commit();
  }
  exec("DROP TABLE gridmeta.fastpath; CREATE TABLE gridmeta.fastpath (v text, k bigint)");
  exec("INSERT INTO gridmeta.fastpath (k, v) VALUES ($1, $2)", {int64_t{7}, std::string("again")});
  auto r = exec(select, {int64_t{7}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.text(0, 0), "again");
  // An error in a prepared statement is the database's message, as before.
  auto failed = tryExec("SELECT 1 / $1 FROM gridmeta.fastpath", {int64_t{0}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("division by zero"), std::string::npos) << failed.error();
  exec("DROP SCHEMA gridmeta CASCADE");
}

}  // namespace
}  // namespace dbsheet::db
