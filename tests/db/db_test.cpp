// Tests of the database layer: named-parameter translation and the array
// text forms without a server, then the same forms, the statement counter,
// the classification of database errors and the catalog's statement budget
// against a real database (skipped when DBSHEET_PGHOST is not set).

#include "db/db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/catalog.h"

namespace dbsheet::db {
namespace {

using Bound = std::vector<std::optional<std::string>>;

struct BindCase {
  std::string sql;
  NamedValues values;
  std::string expected;
  Bound bound;
};

TEST(BindNames, TranslatesPlaceholdersOutsideQuotes) {
  const std::vector<BindCase> cases = {
      // A repeated name shares one placeholder and one value.
      {"SELECT :a + :b + :a", {{"a", "1"}, {"b", "2"}}, "SELECT $1 + $2 + $1", {"1", "2"}},
      // Casts stay as written, also right after a placeholder.
      {"SELECT :v::int, x::text", {{"v", "7"}}, "SELECT $1::int, x::text", {"7"}},
      // Nothing inside literals or quoted identifiers is a placeholder.
      {"SELECT ':a', \":a\" FROM t WHERE c = :a",
       {{"a", "x"}},
       "SELECT ':a', \":a\" FROM t WHERE c = $1",
       {"x"}},
      // A doubled quote does not end the literal.
      {"SELECT 'it''s :a' || :a", {{"a", "x"}}, "SELECT 'it''s :a' || $1", {"x"}},
      {"SELECT \"we\"\":rd\" FROM t", {}, "SELECT \"we\"\":rd\" FROM t", {}},
      // Names are letters and "_"; a digit ends them, a slice is not a name.
      {"SELECT :col_name, :näme, a[1:2]",
       {{"col_name", "c"}, {"näme", "n"}},
       "SELECT $1, $2, a[1:2]",
       {"c", "n"}},
      // An absent or null value binds NULL.
      {"INSERT INTO t VALUES (:x, :y)",
       {{"y", std::nullopt}},
       "INSERT INTO t VALUES ($1, $2)",
       {std::nullopt, std::nullopt}},
      // A colon at the end or before a blank is left alone.
      {"SELECT 1 :", {}, "SELECT 1 :", {}},
      {"SELECT ': ' || 'x:'", {}, "SELECT ': ' || 'x:'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Bound bound;
    EXPECT_EQ(bindNames(c.sql, c.values, bound), c.expected);
    EXPECT_EQ(bound, c.bound);
  }
}

TEST(ArrayText, TextListsRoundTrip) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a"},
      {"with \"quotes\""},
      {"back\\slash", "\\"},
      // The word NULL as a value is not a NULL element.
      {"NULL", "null"},
      {"a,b", "{x}", " padded ", "", "tab\there"},
      {"test.orders", "Mixed Case.My Table"},
  };
  for (const auto& c : cases) {
    auto text = formatTextArray(c);
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTextArray(text), c);
  }
}

TEST(ArrayText, ReadsPostgresOutput) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      // A NULL element reads as empty text; a quoted "NULL" is the word.
      {"{a,NULL,\"NULL\",\"\"}", {"a", "", "NULL", ""}},
      {"{\"a b\",\"c\\\"d\",\"e\\\\f\"}", {"a b", "c\"d", "e\\f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTextArray(c.text), c.expected);
  }
}

TEST(ArrayText, IntegerLists) {
  const std::vector<std::vector<int64_t>> cases = {
      {},
      {1},
      {1, -2, 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto text = formatIntArray(c);
    SCOPED_TRACE(text);
    EXPECT_EQ(parseIntArray(text), c);
  }
  EXPECT_EQ(formatIntArray({3, 1}), "{3,1}");
}

TEST(ArrayText, RefusesMalformedText) {
  for (const char* text : {"", "1,2", "{1,2", "abc"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseTextArray(text), Error);
  }
  // A NULL cannot be an integer.
  for (const char* text : {"{1,x}", "{1,NULL}", "{1.5}", "{99999999999999999999}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseIntArray(text), Error);
  }
}

// A setting with a value it cannot mean ends Open with a message naming the
// setting, before any connection is tried.
TEST(Settings, BadValuesEndOpenNamingTheSetting) {
  struct Case {
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"DBSHEET_PREPARED_STATEMENTS", "yes"},
      {"DBSHEET_PREPARED_STATEMENTS", "ON"},
      {"DBSHEET_PREPARED_STATEMENTS", "1"},
      {"DBSHEET_PREPARED_STATEMENTS", "on "},
      {"DBSHEET_POOL_SIZE", "0"},
      {"DBSHEET_POOL_SIZE", "-1"},
      {"DBSHEET_POOL_SIZE", "1001"},
      {"DBSHEET_POOL_SIZE", "16x"},
      {"DBSHEET_POOL_SIZE", " 16"},
      {"DBSHEET_POOL_SIZE", "99999999999999999999"},
      {"DBSHEET_CONNECT_TIMEOUT", "-1"},
      {"DBSHEET_CONNECT_TIMEOUT", "5s"},
      {"DBSHEET_CONNECT_TIMEOUT", "3601"},
      {"DBSHEET_POOL_IDLE_SECONDS", "1.5"},
      {"DBSHEET_POOL_IDLE_SECONDS", "-60"},
      {"DBSHEET_POOL_IDLE_SECONDS", "a minute"},
  };
  const char* url = std::getenv("DATABASE_URL");
  const std::string saved = url ? url : "";
  setenv("DATABASE_URL", "host=/nonexistent dbname=x", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    try {
      openPool();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.value), std::string::npos) << e.what();
    }
    unsetenv(c.name);
  }
  closePool();
  if (url) setenv("DATABASE_URL", saved.c_str(), 1);
}

// A server that takes connections into its backlog and never answers, as a
// host behind a dropped route does once its SYN is answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Settings, ConnectTimeoutBoundsWaitingForAnAnswer) {
  SilentServer silent;
  const char* url = std::getenv("DATABASE_URL");
  const std::string saved = url ? url : "";
  const std::string silentURL =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=x";
  struct Case {
    const char* setting;  // DBSHEET_CONNECT_TIMEOUT
    std::string url;
    // Seconds. libpq (15) counts the timeout in whole seconds of the
    // clock, so 2 s end between 1 and 2 s after the start.
    double atLeast, below;
  };
  const std::vector<Case> cases = {
      {"2", silentURL, 0.9, 4.5},
      // The URL's own connect_timeout wins.
      {"30", silentURL + " connect_timeout=2", 0.9, 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + c.setting);
    setenv("DATABASE_URL", c.url.c_str(), 1);
    setenv("DBSHEET_CONNECT_TIMEOUT", c.setting, 1);
    auto start = std::chrono::steady_clock::now();
    try {
      openPool();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_TRUE(e.connectionLost()) << e.what();
      EXPECT_EQ(std::string(e.what()).find("database connection lost"), std::string::npos)
          << e.what();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), c.atLeast);
    EXPECT_LT(took.count(), c.below);
  }
  unsetenv("DBSHEET_CONNECT_TIMEOUT");
  closePool();
  if (url) setenv("DATABASE_URL", saved.c_str(), 1);
}

// ---- against a database ----

// A database of this test process, dropped at exit.
class Database {
 public:
  static bool available() {
    const char* host = std::getenv("DBSHEET_PGHOST");
    return host && *host;
  }
  static void ensure() { (void)instance(); }
  // Opens the pool again, reading the settings again.
  static void reopen() { use(instance().name_); }

 private:
  Database() {
    name_ = "t_db_test_" + std::to_string(getpid());
    use("postgres");
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    use(name_);
  }
  ~Database() {
    try {
      use("postgres");
      exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      closePool();
    } catch (...) {
    }
  }
  static Database& instance() {
    static Database db;
    return db;
  }
  static void use(const std::string& db) {
    closePool();
    std::string url = "postgresql:///" + db + "?host=" + std::getenv("DBSHEET_PGHOST");
    if (const char* port = std::getenv("DBSHEET_PGPORT"); port && *port)
      url += "&port=" + std::string(port);
    setenv("DATABASE_URL", url.c_str(), 1);
    openPool();
  }
  std::string name_;
};

class WithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Database::available()) GTEST_SKIP() << "DBSHEET_PGHOST is not set";
    Database::ensure();
  }
};

using DatabaseArrays = WithDatabase;

TEST_F(DatabaseArrays, ListsPassAndReadAsArrays) {
  const std::vector<std::string> texts = {"", "a,b", "q\"uote", "back\\slash", "NULL", "{x}"};
  auto r = exec("SELECT $1::text[], cardinality($1::text[]), $1::text[] @> ARRAY['NULL']", {texts});
  EXPECT_EQ(r.getTextArray(0, 0), texts);
  EXPECT_EQ(r.getInt(0, 1), static_cast<int64_t>(texts.size()));
  // "NULL" went in as the word, not as a NULL element.
  EXPECT_TRUE(r.getBool(0, 2));

  const std::vector<int64_t> ints = {5, -1, std::numeric_limits<int64_t>::max()};
  r = exec("SELECT $1::int8[], $2::int8[]", {ints, std::vector<int64_t>{}});
  EXPECT_EQ(r.getIntArray(0, 0), ints);
  EXPECT_TRUE(r.getIntArray(0, 1).empty());

  // What the server writes itself, NULL elements and NULL arrays included.
  r = exec("SELECT ARRAY['a b', NULL, '', 'c\"d', 'e\\f']::text[], NULL::text[], NULL::int[]");
  EXPECT_EQ(r.getTextArray(0, 0), (std::vector<std::string>{"a b", "", "", "c\"d", "e\\f"}));
  EXPECT_TRUE(r.getTextArray(0, 1).empty());
  EXPECT_TRUE(r.getIntArray(0, 2).empty());
  EXPECT_THROW(r.getInt(0, 2), Error);
}

TEST_F(DatabaseArrays, NamedValuesBindInOrder) {
  auto r = execWithNames("SELECT :b::text || :a, :a::int + 1, :missing::text IS NULL, ':a'",
                         {{"a", "41"}, {"b", "x"}});
  EXPECT_EQ(r.text(0, 0), "x41");
  EXPECT_EQ(r.getInt(0, 1), 42);
  EXPECT_TRUE(r.getBool(0, 2));
  EXPECT_EQ(r.text(0, 3), ":a");
}

using Errors = WithDatabase;

struct Classifier {
  const char* name;
  bool (Error::*test)() const;
};
const std::array<Classifier, 7> kClassifiers = {{
    {"uniqueViolation", &Error::uniqueViolation},
    {"foreignKeyViolation", &Error::foreignKeyViolation},
    {"undefinedTable", &Error::undefinedTable},
    {"undefinedColumn", &Error::undefinedColumn},
    {"connectionLost", &Error::connectionLost},
    {"serializationFailure", &Error::serializationFailure},
    {"deadlock", &Error::deadlock},
}};

// Exactly the classifier named `expected` holds (none when null).
void expectOnly(const Error& e, const char* expected) {
  for (const auto& c : kClassifiers) {
    EXPECT_EQ((e.*c.test)(), expected && std::string(expected) == c.name)
        << c.name << ": " << e.what();
  }
}

TEST_F(Errors, RefusalsCarryTheirSqlstate) {
  exec(
      "DROP SCHEMA IF EXISTS errs CASCADE; CREATE SCHEMA errs;"
      "CREATE TABLE errs.parent (id int PRIMARY KEY);"
      "CREATE TABLE errs.child (id int PRIMARY KEY, parent_id int REFERENCES errs.parent(id));"
      "INSERT INTO errs.parent VALUES (1)");
  struct Case {
    const char* sql;
    const char* sqlstate;
    const char* classifier;  // null: none of them
  };
  const std::vector<Case> cases = {
      {"INSERT INTO errs.parent VALUES (1)", "23505", "uniqueViolation"},
      {"INSERT INTO errs.child VALUES (1, 2)", "23503", "foreignKeyViolation"},
      {"DELETE FROM errs.parent", "23503", "foreignKeyViolation"},
      {"SELECT * FROM errs.missing", "42P01", "undefinedTable"},
      {"SELECT missing FROM errs.parent", "42703", "undefinedColumn"},
      {"SELECT 1 / 0", "22012", nullptr},
      {"SELEC 1", "42601", nullptr},
      // libpqxx reports the class 40 codes through exceptions of their own.
      {"DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = 'deadlock_detected'; END $$", "40P01",
       "deadlock"},
      {"DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = 'transaction_rollback'; END $$", "40000",
       nullptr},
  };
  exec("INSERT INTO errs.child VALUES (5, 1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = attempt(c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().sqlstate(), c.sqlstate);
    expectOnly(r.error(), c.classifier);
    // The message is tryExec's, and what exec throws.
    EXPECT_EQ(tryExec(c.sql).error(), r.error().what());
    try {
      exec(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate);
      EXPECT_STREQ(e.what(), r.error().what());
    }
    Tx tx;
    auto inTx = tx.attempt(c.sql);
    ASSERT_FALSE(inTx.has_value());
    EXPECT_EQ(inTx.error().sqlstate(), c.sqlstate);
  }
  EXPECT_STREQ(attempt("SELECT * FROM errs.missing").error().what(),
               "ERROR: relation \"errs.missing\" does not exist (SQLSTATE 42P01)");
  exec("DROP SCHEMA errs CASCADE");
}

TEST_F(Errors, ConcurrentUpdateUnderRepeatableReadIsASerializationFailure) {
  exec(
      "DROP TABLE IF EXISTS ser; CREATE TABLE ser (id int PRIMARY KEY, v int); "
      "INSERT INTO ser VALUES (1, 0)");
  Tx tx;
  tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  EXPECT_EQ(tx.exec("SELECT v FROM ser WHERE id = 1").getInt(0, 0), 0);
  exec("UPDATE ser SET v = 1 WHERE id = 1");  // another session, committed
  auto r = tx.attempt("UPDATE ser SET v = 2 WHERE id = 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate(), "40001");
  expectOnly(r.error(), "serializationFailure");
  EXPECT_NE(std::string(r.error().what()).find("ERROR: could not serialize access"),
            std::string::npos)
      << r.error().what();
}

TEST_F(Errors, CommitRefusedByADeferredConstraintIsThrownWithItsSqlstate) {
  exec(
      "DROP TABLE IF EXISTS deferred; CREATE TABLE deferred (id int, "
      "CONSTRAINT once UNIQUE (id) DEFERRABLE INITIALLY DEFERRED)");
  Tx tx;
  tx.exec("INSERT INTO deferred VALUES (1), (1)");
  try {
    tx.commit();
    ADD_FAILURE() << "committed";
  } catch (const Error& e) {
    expectOnly(e, "uniqueViolation");
  }
  EXPECT_EQ(exec("SELECT count(*) FROM deferred").getInt(0, 0), 0);
}

TEST_F(Errors, LostConnectionIsThrownWithoutSqlstate) {
  // The session ends while its statement runs: no answer can come.
  for (bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "in a transaction" : "autocommit");
    try {
      if (inTx) {
        Tx tx;
        (void)tx.attempt("SELECT pg_terminate_backend(pg_backend_pid())");
      } else {
        (void)attempt("SELECT pg_terminate_backend(pg_backend_pid())");
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), "");
      expectOnly(e, "connectionLost");
      EXPECT_EQ(std::string(e.what()).rfind("database connection lost: ", 0), 0u) << e.what();
    }
    // The broken connection was dropped: the next statement works.
    EXPECT_EQ(exec("SELECT 1").getInt(0, 0), 1);
  }
  // Other failures are neither refusals nor losses.
  try {
    exec("SELECT $1::text", {std::string("a\0b", 3)});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), "");
    expectOnly(e, nullptr);
  }
}

TEST_F(Errors, LostWhileCommittingSaysTheOutcomeIsUnknown) {
  exec("DROP TABLE IF EXISTS doubt; CREATE TABLE doubt (v int)");
  Tx tx;
  tx.exec("INSERT INTO doubt VALUES (1)");
  const int64_t pid = tx.exec("SELECT pg_backend_pid()").getInt(0, 0);
  ASSERT_TRUE(exec("SELECT pg_terminate_backend($1, 5000)", {pid}).getBool(0, 0));
  try {
    tx.commit();
    ADD_FAILURE() << "committed";
  } catch (const Error& e) {
    expectOnly(e, "connectionLost");
    EXPECT_EQ(std::string(e.what()).rfind("database connection lost: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("unknown"), std::string::npos) << e.what();
  }
  EXPECT_EQ(exec("SELECT count(*) FROM doubt").getInt(0, 0), 0);
}

using Statements = WithDatabase;

// A refused statement rolls its transaction back at once: the row locks it
// held go before the caller has dealt with the refusal, and the
// transaction takes nothing more.
TEST_F(Statements, RefusalEndsItsTransactionAtOnce) {
  exec(
      "DROP TABLE IF EXISTS held; CREATE TABLE held (id int PRIMARY KEY, v int);"
      "INSERT INTO held VALUES (1, 0)");
  Tx tx;
  tx.exec("UPDATE held SET v = 1 WHERE id = 1");
  ASSERT_FALSE(tx.attempt("SELECT 1 / 0").has_value());
  {
    Tx other;  // another session: it would wait for the lock for ever
    other.exec("SET LOCAL lock_timeout = '5s'");
    other.exec("UPDATE held SET v = 2 WHERE id = 1");
    other.commit();
  }
  EXPECT_EQ(exec("SELECT v FROM held").getInt(0, 0), 2);
  EXPECT_THROW(tx.exec("SELECT 1"), std::logic_error);
  EXPECT_THROW(tx.commit(), std::logic_error);
}

// libpq prints the server's notices on standard error unless told
// otherwise: they would land between the log lines.
TEST_F(Statements, NoticesStayOutOfTheLog) {
  testing::internal::CaptureStderr();
  exec("DROP TABLE IF EXISTS no_such_table_anywhere");
  {
    Tx tx;
    tx.exec("DO $$ BEGIN RAISE NOTICE 'hello'; RAISE WARNING 'careful'; END $$");
    tx.commit();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Without parameters a text may hold several statements; the last one's
// rows come back. An empty text is no statement and no error.
TEST_F(Statements, TextsWithoutParameters) {
  auto r = exec("SELECT 1; SELECT 2 AS two, 3 AS three");
  ASSERT_EQ(r.columns(), 2u);
  EXPECT_EQ(r.columnName(1), "three");
  EXPECT_EQ(r.getInt(0, 1), 3);
  EXPECT_EQ(exec("").size(), 0u);
  EXPECT_EQ(exec("").columns(), 0u);
}

// Sets a pool setting for one scope; the pool is opened again with it, and
// with the default afterwards.
class PoolSetting {
 public:
  PoolSetting(std::string name, const std::string& value) : name_(std::move(name)) {
    setenv(name_.c_str(), value.c_str(), 1);
    Database::reopen();
  }
  ~PoolSetting() {
    unsetenv(name_.c_str());
    Database::reopen();
  }

 private:
  std::string name_;
};

int64_t backendPid() { return exec("SELECT pg_backend_pid()").getInt(0, 0); }

int64_t sessionsOfThisDatabase() {
  return exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")
      .getInt(0, 0);
}

// The sessions once those the pool closed are gone: a backend leaves
// pg_stat_activity a moment after its client hung up, longer on a busy
// machine. Waits up to three seconds for no more than `kept`.
int64_t sessionsSettledTo(int64_t kept) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t n = sessionsOfThisDatabase();
  while (n > kept && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = sessionsOfThisDatabase();
  }
  return n;
}

using Pool = WithDatabase;

TEST_F(Pool, KeepsAtMostPoolSizeConnections) {
  struct Case {
    const char* size;  // null: the default
    size_t expected;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 16}, {"2", 2}, {"1", 1}}) {
    SCOPED_TRACE(c.size ? c.size : "(default)");
    std::optional<PoolSetting> setting;
    if (c.size) setting.emplace("DBSHEET_POOL_SIZE", c.size);
    EXPECT_EQ(poolSize(), c.expected);
    {
      // More transactions at once than the pool keeps, each on a connection.
      std::vector<std::unique_ptr<Tx>> open;
      for (size_t i = 0; i < c.expected + 2; ++i) {
        open.push_back(std::make_unique<Tx>());
        open.back()->exec("SELECT 1");
      }
    }
    // The statement counting takes one of the kept ones.
    EXPECT_EQ(sessionsSettledTo(static_cast<int64_t>(c.expected)),
              static_cast<int64_t>(c.expected));
  }
}

TEST_F(Pool, ClosesConnectionsIdleForLongerThanTheSetting) {
  int64_t first = 0;
  {
    PoolSetting setting("DBSHEET_POOL_IDLE_SECONDS", "1");
    first = backendPid();
    EXPECT_EQ(backendPid(), first);  // reused while fresh
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Closed by the pool, not found closed at the next use: the server no
    // longer has the session.
    EXPECT_EQ(exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {first}).getInt(0, 0),
              0);
  }
  // With the default, an idle connection stays.
  first = backendPid();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(backendPid(), first);
  {
    // 0 keeps none.
    PoolSetting setting("DBSHEET_POOL_IDLE_SECONDS", "0");
    EXPECT_EQ(sessionsSettledTo(1), 1);
    EXPECT_NE(backendPid(), backendPid());
  }
}

using StatementCount = WithDatabase;

TEST_F(StatementCount, CountsEveryStatementSent) {
  auto before = statementCount();
  exec("SELECT 1");
  (void)tryExec("SELECT no_such_column");  // a refused statement was still sent
  {
    Tx tx;
    tx.exec("SELECT 1");
    tx.exec("SELECT 2");
    tx.commit();
  }
  EXPECT_EQ(statementCount() - before, 4u);
}

TEST_F(StatementCount, ConstraintsAreReadOnceInAtMostFourStatements) {
  exec(
      "DROP SCHEMA IF EXISTS budget CASCADE; CREATE SCHEMA budget;"
      "CREATE TABLE budget.hub (id int PRIMARY KEY, code text UNIQUE);"
      "CREATE TABLE budget.a (id int PRIMARY KEY, hub_id int REFERENCES budget.hub(id));"
      "CREATE TABLE budget.b (id int PRIMARY KEY, hub_id int REFERENCES budget.hub(id),"
      "  hub_code text REFERENCES budget.hub(code));"
      "CREATE TABLE budget.c (x int, y int, hub_id int REFERENCES budget.hub(id));"
      "CREATE TABLE budget.lonely (v text)");
  loadTables();
  for (const char* name : {"budget.hub", "budget.a", "budget.c", "budget.lonely"}) {
    SCOPED_TRACE(name);
    auto table = TableMap::find(name);
    ASSERT_TRUE(table);
    auto before = statementCount();
    table->loadConstraints(nullptr);
    EXPECT_LE(statementCount() - before, 4u);
    before = statementCount();
    table->loadConstraints(nullptr);
    table->loadCols(nullptr);
    // Also a table without any foreign key is not read again.
    EXPECT_EQ(statementCount() - before, 0u);
  }
  auto hub = TableMap::find("budget.hub");
  EXPECT_EQ(hub->fkeys().size(), 4u);
  EXPECT_TRUE(hub->hasPrimaryKey());
  EXPECT_TRUE(hub->cols().at("id").isPrimaryKey);
  EXPECT_FALSE(hub->cols().at("code").isPrimaryKey);
  auto c = TableMap::find("budget.c");
  EXPECT_FALSE(c->hasPrimaryKey());
  for (auto& [name, col] : c->cols()) EXPECT_FALSE(col.isPrimaryKey) << name;
}

TEST_F(StatementCount, KeysToTablesOutsideTheRegistryAreSkipped) {
  // gridmeta is never in the registry; a user table referencing it must
  // still load, without that key.
  exec(
      "CREATE SCHEMA IF NOT EXISTS gridmeta;"
      "CREATE TABLE IF NOT EXISTS gridmeta.hidden (id int PRIMARY KEY);"
      "DROP SCHEMA IF EXISTS outside CASCADE; CREATE SCHEMA outside;"
      "CREATE TABLE outside.parent (id int PRIMARY KEY);"
      "CREATE TABLE outside.child (id int PRIMARY KEY,"
      "  meta_id int REFERENCES gridmeta.hidden(id),"
      "  parent_id int REFERENCES outside.parent(id))");
  loadTables();
  EXPECT_FALSE(TableMap::find("gridmeta.hidden"));
  auto child = TableMap::find("outside.child");
  ASSERT_TRUE(child);
  child->loadConstraints(nullptr);
  auto fkeys = child->fkeys();
  ASSERT_EQ(fkeys.size(), 1u);
  EXPECT_EQ(fkeys.begin()->second.toString(), "outside.child.parent_id->outside.parent.id");
}

}  // namespace
}  // namespace dbsheet::db
