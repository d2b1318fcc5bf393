// Running dbsheet in production: stopping on a signal without cutting the
// requests in flight, the health check a load balancer polls, the metrics,
// the request log and the log level, and the settings that govern them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <pqxx/pqxx>
#include <regex>
#include <thread>

#include "server/ops.h"
#include "support/download.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Waits up to `seconds` for `done`.
template <typename F>
bool eventually(F done, int seconds = 10) {
  // Uses the steady clock, so a change of the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // `done` is asked before the deadline is looked at, so a condition that already holds succeeds
  // without sleeping. The deadline is read only between calls: a slow `done`, such as an HTTP
  // request, can overrun `seconds` by the length of one call.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A session of the test's own that holds a row lock, so that a server
// request writing that row stays in flight until release().
class RowLock {
 public:
  explicit RowLock(const std::string& where) : c_(databaseURL()), tx_(c_) {
    // FOR UPDATE keeps the row locked until the transaction ends, not just the statement. `where`
    // is pasted in as SQL, so callers pass fixed text such as "id = 3".
    tx_.exec("SELECT 1 FROM test.orders WHERE " + where + " FOR UPDATE");
  }
  // Ending the transaction is what frees the row. If this is not called, destroying `tx_` aborts
  // the transaction, which frees it too.
  void release() { tx_.commit(); }
  // Sessions of other processes waiting for a lock in this database.
  static int waiting() {
    // Counts each session in the database that waits for a lock, whichever row it wants. A result
    // above 0 points to the test's own edit only while nothing else there is blocked.
    return std::stoi(
        *scalar("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                "AND wait_event_type = 'Lock'"));
  }

 private:
  // Declared before `tx_` on purpose: members are built in this order and destroyed in reverse, so
  // the transaction never outlives its connection.
  pqxx::connection c_;
  pqxx::work tx_;
};

// The order of the fields matters: the metrics test overwrites entry 3, `col_name`, by index to
// aim the same edit at another column.
Fields setStatus(int64_t sheet, const std::string& id, const std::string& value) {
  return {{"sheet_id", std::to_string(sheet)},
          {"row", "0"},
          {"table_name", "test.orders"},
          {"col_name", "status"},
          {"value", value},
          {"pk-test.orders id", id}};
}

// A set-cell that waits on `lock` when the signal arrives.
std::future<Reply> blockedEdit(Server& server, int64_t sheet, const std::string& id,
                               const std::string& value) {
  // std::launch::async forces a thread of its own; a deferred call would send nothing until get()
  // and no lock wait would ever show. `server` is captured by reference and must outlive the
  // future, while the strings are copied.
  auto edit = std::async(std::launch::async, [&server, sheet, id, value] {
    return server.post("/set-cell", setStatus(sheet, id, value));
  });
  // Returning only once a session waits guarantees that the signal sent next finds the request in
  // flight. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_TRUE(eventually([] { return RowLock::waiting() > 0; })) << server.log();
  return edit;
}

// ---------------------------------------------------------------- stopping

TEST(Stopping, ASignalLetsTheRequestInFlightFinishThenExitsZero) {
  Server server;
  auto sheet = server.createSheet("test.orders");
  RowLock lock("id = 3");
  httplib::Client kept("127.0.0.1", server.port());
  kept.set_keep_alive(true);
  // This request opens the connection before the signal, so that `kept` still has one to use after
  // the server stops accepting new ones.
  ASSERT_EQ(kept.Get("/healthz")->status, 200);
  auto edit = blockedEdit(server, sheet, "3", "drained");

  kill(server.pid(), SIGTERM);
  // The signal is handled asynchronously, so the log line is the sign that draining has begun.
  ASSERT_TRUE(eventually([&] { return contains(server.log(), "SIGTERM: draining"); }))
      << server.log();
  // No new connection is taken, so a load balancer sends it elsewhere...
  httplib::Client fresh("127.0.0.1", server.port());
  // Limits one attempt to a second, so that an unanswered connect cannot use up the whole
  // two-second wait below.
  fresh.set_connection_timeout(1, 0);
  // A result without a response converts to false. It is polled because the listening socket may
  // close a little after the draining line is logged.
  EXPECT_TRUE(eventually([&] { return !fresh.Get("/healthz"); }, 2));
  // ...and one it already has hears that this server is going, and that the
  // connection ends.
  auto health = kept.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->get_header_value("Connection"), "close");
  EXPECT_TRUE(server.running()) << "ended with a request in flight";

  // The row lock was all that held the edit back. From here the update, its answer and then the
  // exit can follow, and they are checked in that order.
  lock.release();
  auto answer = edit.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(contains(answer.body, "value=\"drained\"")) << answer.body;
  EXPECT_EQ(scalar("SELECT status FROM test.orders WHERE id = 3"), "drained");
  EXPECT_EQ(server.waitExit(15), 0) << server.log();
  EXPECT_TRUE(contains(server.log(), "drained; stopped")) << server.log();
}

// The limits tell the two endings apart. With a drain of 60 s, an exit within the 10 s of waitExit
// can only come from the second signal; with 1 s, the drain time itself runs out.
TEST(Stopping, TheDrainIsBoundedAndASecondSignalEndsAtOnce) {
  struct Case {
    const char* name;
    std::string drainSeconds;
    bool secondSignal;
    const char* logged;
  };
  const std::array cases = {
      Case{"the drain time runs out", "1", false, "requests still running after 1 s"},
      Case{"a second signal", "60", true, "second stop signal"},
  };
  for (const auto& c : cases) {
    Server server({}, {{"DBSHEET_DRAIN_SECONDS", c.drainSeconds}});
    auto sheet = server.createSheet("test.orders");
    RowLock lock("id = 4");
    auto edit = blockedEdit(server, sheet, "4", "cut");
    kill(server.pid(), SIGINT);
    if (c.secondSignal) {
      // The first signal must have been handled before the second is sent, since two pending
      // signals of the same kind can merge into one.
      ASSERT_TRUE(eventually([&] { return contains(server.log(), "SIGINT: draining"); }));
      kill(server.pid(), SIGINT);
    }
    EXPECT_EQ(server.waitExit(10), 1) << c.name << "\n" << server.log();
    EXPECT_TRUE(contains(server.log(), c.logged)) << c.name << "\n" << server.log();
    // 0 is no HTTP status: the edit was cut before an answer came. The lock is released only after
    // this, so the edit could not have finished by itself.
    EXPECT_EQ(edit.get().status, 0) << c.name;
    lock.release();
  }
}

// An export in flight when the signal comes: the drain waits for its last
// row and the process exits 0; one whose client still holds it at the drain
// deadline is cut, the log says where, and the process exits 1.
TEST(Stopping, AnExportInFlightRunsToItsEndOrIsCutAtTheDeadline) {
  // Each row carries 100 characters of text, so the export exceeds 10 MB. That is far more than
  // the 100 KiB given to Download, which leaves plenty unsent when the signal arrives.
  constexpr int kRows = 100000;
  column(
      "CREATE SCHEMA IF NOT EXISTS opsx; CREATE TABLE IF NOT EXISTS opsx.big (id int PRIMARY "
      "KEY, t text); INSERT INTO opsx.big SELECT g, repeat('x', 100) FROM "
      "generate_series(1, " +
      std::to_string(kRows) + ") g ON CONFLICT DO NOTHING");
  struct Case {
    const char* name;
    const char* drainSeconds;
    bool complete;
  };
  const std::array cases = {
      Case{"the export ends in time", "30", true},
      Case{"the deadline comes first", "1", false},
  };
  for (const auto& c : cases) {
    Server server({}, {{"DBSHEET_DRAIN_SECONDS", c.drainSeconds}});
    const std::string sheet = std::to_string(server.createSheet("opsx.big"));
    Download download(server.port(), "/export?sheet_id=" + sheet, 100 * 1024);
    ASSERT_TRUE(download.awaitPaused(std::chrono::seconds(10))) << c.name;
    kill(server.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return contains(server.log(), "SIGTERM: draining"); }))
        << server.log();
    // Past the moment the server stops listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (c.complete) {
      EXPECT_TRUE(server.running()) << c.name;
      auto out = download.finish(std::chrono::seconds(30));
      EXPECT_TRUE(out.complete) << c.name;
      // One line for each row and one more for the header: 100001 line ends in a full export.
      EXPECT_EQ(std::count(out.body.begin(), out.body.end(), '\n'), kRows + 1) << c.name;
      EXPECT_EQ(server.waitExit(15), 0) << c.name << "\n" << server.log();
    } else {
      // The client has read nothing since it paused, so the export cannot end before the
      // one-second drain does.
      EXPECT_EQ(server.waitExit(10), 1) << c.name << "\n" << server.log();
      EXPECT_TRUE(contains(server.log(), "drain: cutting the streamed answer to 127.0.0.1:"))
          << server.log();
      EXPECT_TRUE(contains(server.log(), " GET /export sheet " + sheet + " at the deadline"))
          << server.log();
      EXPECT_FALSE(download.finish(std::chrono::seconds(10)).complete) << c.name;
    }
  }
}

TEST(Stopping, AnIdleServerStopsAtOnce) {
  Server server;
  ASSERT_EQ(server.get("/").status, 200);
  auto start = std::chrono::steady_clock::now();
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitExit(10), 0) << server.log();
  // The 10 s of waitExit only keep the test from hanging; this is the bound that shows no drain
  // time was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---------------------------------------------------------------- health

TEST(Health, AnswersWhetherTheDatabaseCanBeReached) {
  Server server;
  auto r = server.get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");

  // New sessions are refused and the server's are ended, from a session
  // in another database (a database cannot refuse its own).
  const std::string name = *scalar("SELECT current_database()");
  pqxx::connection admin(
      std::regex_replace(databaseURL(), std::regex(":///[^?]*"), ":///postgres"));
  // Outside a transaction each statement takes effect at once. Inside one, other sessions would
  // not see the ALTER until a commit.
  pqxx::nontransaction sql(admin);
  const std::string db = sql.quote_name(name);
  // Refusing comes before terminating; the other way round, the server could reconnect between the
  // two statements.
  sql.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  sql.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " +
           sql.quote(name));
  auto start = std::chrono::steady_clock::now();
  r = server.get("/healthz");
  auto took = std::chrono::steady_clock::now() - start;
  // Restored ahead of the checks, because the last one waits for the server to reach the database
  // again.
  sql.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "database unreachable\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(eventually([&] { return server.get("/healthz").status == 200; }));
}

// ---------------------------------------------------------------- metrics

TEST(Metrics, CountRequestsAndDatabaseErrors) {
  // The exact counts below rely on a process of its own, whose counters no other test has moved.
  Server server;
  auto sheet = std::to_string(server.createSheet("test.customers"));
  ASSERT_EQ(server.get("/table", {{"sheet_id", sheet}}).status, 200);
  ASSERT_EQ(server.get("/table", {{"sheet_id", sheet}}).status, 200);
  ASSERT_EQ(server.get("/table", {{"sheet_id", "x"}}).status, 400);
  ASSERT_EQ(server.get("/no/such/page").status, 200);
  ASSERT_EQ(server.get("/healthz").status, 200);
  // A value the column's type refuses: SQLSTATE 22P02.
  auto orders = server.createSheet("test.orders");
  Fields refused = setStatus(orders, "8", "lots");
  // Entry 3 is `col_name`, so "lots" now goes to `total`. The answer is still 200, and the refusal
  // shows up only in the database error counter, under "22", the first two characters of 22P02.
  refused[3].second = "total";
  ASSERT_EQ(server.post("/set-cell", refused).status, 200);
  auto r = server.get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.contentType.starts_with("text/plain; version=0.0.4")) << r.contentType;
  // The line end in each expected text fixes the whole number: without it, a count of 2 would also
  // match 20. The three /table requests, two answered 200 and one 400, add up to the histogram's
  // count of 3.
  for (const char* want : {
           "dbsheet_http_requests_total{route=\"/table\",status=\"200\"} 2\n",
           "dbsheet_http_requests_total{route=\"/table\",status=\"400\"} 1\n",
           // A made-up path counts as the page it shows.
           "dbsheet_http_requests_total{route=\"/\",status=\"200\"} 1\n",
           "dbsheet_http_requests_total{route=\"/healthz\",status=\"200\"} 1\n",
           "dbsheet_http_request_duration_seconds_count{route=\"/table\"} 3\n",
           "dbsheet_http_request_duration_seconds_bucket{route=\"/table\",le=\"+Inf\"} 3\n",
           "# TYPE dbsheet_http_request_duration_seconds histogram\n",
           "dbsheet_pool_size 16\n",
           "dbsheet_pool_in_use 0\n",
           "dbsheet_pool_waiting 0\n",
           "dbsheet_draining 0\n",
           "dbsheet_db_errors_total{class=\"22\"} 1\n",
       }) {
    EXPECT_TRUE(contains(r.body, want)) << want << "\n" << r.body;
  }
  std::smatch m;
  // The leading line end ties the match to the start of a line, so the metric's comment lines
  // cannot match.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("\nprocess_resident_memory_bytes (\\d+)\n")));
  EXPECT_GT(std::stoll(m[1]), 1 << 20);
}

TEST(Metrics, SwitchedOff) {
  Server server({}, {{"DBSHEET_METRICS", "off"}});
  ASSERT_EQ(server.get("/healthz").status, 200);
  auto r = server.get("/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "metrics are switched off (DBSHEET_METRICS=off)\n");
}

TEST(Metrics, OnlyLoopbackAndConfiguredAddressesReadThem) {
  using dbsheet::server::ops::metricsAllowed;
  struct Case {
    const char* addr;
    std::vector<std::string> allow;
    bool allowed;
    bool proxied = false;
  };
  const std::array cases = {
      Case{"127.0.0.1", {}, true},
      Case{"::ffff:127.0.0.1", {}, true},
      Case{"::1", {}, true},
      Case{"10.0.0.7", {}, false},
      Case{"::ffff:10.0.0.7", {"10.0.0.7"}, true},
      Case{"10.0.0.70", {"10.0.0.7"}, false},
      Case{"fd00::1", {"10.0.0.7", "fd00::1"}, true},
      // Through a proxy on this host: loopback is the proxy, not the client.
      Case{"127.0.0.1", {}, false, true},
      Case{"10.0.0.7", {"10.0.0.7"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metricsAllowed(c.addr, c.allow, c.proxied), c.allowed) << c.addr;
  }
}

// ---------------------------------------------------------------- logs

TEST(Logs, OneLinePerRequestWithoutWhatTheUserTyped) {
  Server server;
  auto sheet = server.createSheet("test.orders");
  auto r = server.post("/set-cell", setStatus(sheet, "5", "SecretCellValue"));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(server.get("/static/index.css").status, 200);
  auto log = server.log();
  // The pattern covers the line from end to end, so anything added to it, such as the typed value,
  // would fail the match.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1:\\d+ POST "
                      "/set-cell 200 \\d+\\.\\dms sheet " +
                      std::to_string(sheet) + "\n")))
      << log;
  // The log names the route /static/, not the file asked for, and puts a dash where a request has
  // no sheet.
  EXPECT_TRUE(std::regex_search(log, std::regex(" GET /static/ 200 \\d+\\.\\dms sheet -\n")))
      << log;
  EXPECT_FALSE(contains(log, "SecretCellValue")) << log;
  EXPECT_FALSE(contains(log, "UPDATE ")) << log;
}

// The typed value contains the level's name, and both presence and absence are compared, so a
// level that writes too much fails just like one that writes too little.
TEST(Logs, TheLevelDecidesWhatIsWritten) {
  struct Case {
    const char* level;
    bool statements;  // the statement and value lines
    bool requests;
  };
  const std::array cases = {
      Case{"debug", true, true},
      Case{"info", false, true},
      Case{"warn", false, false},
  };
  for (const auto& c : cases) {
    Server server({}, {{"DBSHEET_LOG_LEVEL", c.level}});
    auto sheet = server.createSheet("test.orders");
    ASSERT_EQ(
        server.post("/set-cell", setStatus(sheet, "6", "Typed" + std::string(c.level))).status,
        200);
    ASSERT_EQ(server.get("/table", {{"sheet_id", std::to_string(sheet)}}).status, 200);
    auto log = server.log();
    EXPECT_EQ(contains(log, "Typed" + std::string(c.level)), c.statements) << c.level << log;
    EXPECT_EQ(contains(log, "Query: SELECT"), c.statements) << c.level << log;
    EXPECT_EQ(contains(log, " GET /table 200 "), c.requests) << c.level << log;
  }
}

// The values probe the edges of parsing: "INFO" is refused although "info" is a level, "10s" has
// text after the number, and 0 is refused for the stall time.
TEST(Settings, ABadValueEndsStartUpNamingTheSetting) {
  struct Case {
    const char* name;
    const char* value;
  };
  const std::array cases = {
      Case{"DBSHEET_LOG_LEVEL", "verbose"},      Case{"DBSHEET_LOG_LEVEL", "INFO"},
      Case{"DBSHEET_DRAIN_SECONDS", "-1"},       Case{"DBSHEET_DRAIN_SECONDS", "10s"},
      Case{"DBSHEET_DRAIN_SECONDS", "3601"},     Case{"DBSHEET_METRICS", "no"},
      Case{"DBSHEET_STREAM_STALL_SECONDS", "0"}, Case{"DBSHEET_SLOT_WAIT_SECONDS", "-1"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that the output of an earlier start cannot satisfy the check.
    std::string log;
    EXPECT_EQ(runToExit({}, {{c.name, c.value}}, &log), 1) << c.name << "=" << c.value;
    EXPECT_TRUE(contains(log, std::string("start-up failed: ") + c.name)) << log;
  }
}

}  // namespace
