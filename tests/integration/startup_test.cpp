// Start-up and request plumbing of the real binary: the command-line flag,
// GM_PORT, an unreachable database, processes starting at once, a failed
// request, form fields and cross-site writes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"

using testing_support::runToExit;
using testing_support::scalar;
using testing_support::Server;

namespace {

// With an unusable port the program ends right after start-up, so whether
// it built the example schema can be seen without serving anything.
bool buildsExampleSchema(const std::vector<std::string>& args) {
  testing_support::column("DROP SCHEMA IF EXISTS test CASCADE");
  std::string log;
  int status = runToExit(args, {{"GM_PORT", "not-a-port"}}, &log);
  EXPECT_EQ(status, 0) << log;
  return scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'test'") == "4";
}

TEST(Startup, FlagIsRecognisedAnywhereButOnlyExactly) {
  struct Case {
    std::vector<std::string> args;
    bool builds;
  };
  const std::vector<Case> cases = {
      {{"--create-example-tables"}, true},
      {{"first", "--create-example-tables"}, true},
      {{"--create-example-tables", "last", "--other"}, true},
      {{}, false},
      {{"--create-example-tables=true"}, false},
      {{"--create-example-tables "}, false},
      {{"--Create-Example-Tables"}, false},
      {{"-create-example-tables"}, false},
      {{"create-example-tables"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(buildsExampleSchema(c.args), c.builds);
  }
}

TEST(Startup, UnusablePortEndsWithStatusZeroWithoutServing) {
  Server busy;  // holds a port, so that port cannot be bound again
  for (const std::string& port :
       std::vector<std::string>{"abc", "99999", "-1", "80a", std::to_string(busy.port())}) {
    SCOPED_TRACE(port);
    std::string log;
    EXPECT_EQ(runToExit({}, {{"GM_PORT", port}}, &log, 10), 0) << log;
    // Start-up itself went through.
    EXPECT_TRUE(std::regex_search(log, std::regex("Loaded \\d+ sheets"))) << log;
    EXPECT_EQ(log.find("Listening"), std::string::npos) << log;
  }
  EXPECT_TRUE(busy.running());
}

TEST(Startup, UnreachableDatabaseEndsWithErrorThatHidesTheURL) {
  // Each URL carries the password "sekrit"; some are malformed, and libpq
  // quotes a malformed URL (or the broken token) in its message.
  const std::vector<std::string> urls = {
      "host=/nonexistent dbname=x user=bob password=sekrit",
      "postgresql://bob:sekrit@/x?host=/nonexistent",
      "postgresql:///x?host=/nonexistent&password=sekrit",
      "postgresql://bob:sekrit@/x?host=/nonexistent&bogus=1",
      "postgresql://bob:sekrit@[::1/x",
      "postgresql://bob:sek%zzrit@/x?host=/nonexistent",
      "host=/nonexistent password='sekrit",
  };
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    std::string log;
    int status = runToExit({"--create-example-tables"}, {{"DATABASE_URL", url}}, &log, 10);
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(status, -1) << "still running";
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
    EXPECT_EQ(log.find("sek%zzrit"), std::string::npos) << log;
    EXPECT_EQ(log.find(url), std::string::npos) << log;
    EXPECT_EQ(log.find("Listening"), std::string::npos) << log;
    // Every line is one stamped log line.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
  }
  // The message still says what went wrong.
  std::string log;
  runToExit({}, {{"DATABASE_URL", urls[0]}}, &log, 10);
  EXPECT_NE(log.find("/nonexistent"), std::string::npos) << log;
}

// Processes started at the same moment on a fresh database raced on the
// metadata schema: CREATE ... IF NOT EXISTS failed with unique violations,
// and the aggregate's CREATE OR REPLACE with "tuple concurrently updated".
TEST(Startup, ProcessesStartedAtOnceOnAFreshDatabaseAllServe) {
  const std::vector<std::vector<std::string>> args = {
      {"--create-example-tables"}, {}, {"--create-example-tables"}, {}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::column("DROP SCHEMA IF EXISTS gridmeta CASCADE");
    testing_support::column("DROP SCHEMA IF EXISTS test CASCADE");
    std::vector<std::optional<Server>> servers(args.size());
    std::vector<std::string> failures(args.size());
    std::vector<std::thread> starting;
    for (size_t i = 0; i < args.size(); ++i) {
      starting.emplace_back([&, i] {
        try {
          servers[i].emplace(args[i]);
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (auto& t : starting) t.join();
    for (size_t i = 0; i < args.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(failures[i], "");
      if (servers[i]) {
        EXPECT_EQ(servers[i]->get("/").status, 200);
      }
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'test'"), "4");
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_aggregate WHERE aggfnoid = 'gridmeta.mul'::regproc"),
              "1");
  }
}

TEST(Startup, FailedRequestAnswers500AndIsLoggedWithTheClient) {
  Server server;
  // A paste without its row is no request the page makes: it fails.
  std::string sheet = std::to_string(server.createSheet("test.orders"));
  auto r = server.post("/paste", {{"sheet_id", sheet}, {"col", "0"}, {"text", "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.contentType.find("text/plain"), std::string::npos);
  auto log = server.log();
  auto at = log.find("request failed for 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("/paste", at), std::string::npos);
  // The server goes on serving.
  EXPECT_EQ(server.get("/").status, 200);
  EXPECT_TRUE(server.running());
}

TEST(Startup, FormFieldsBodyFirstThenFirstValue) {
  Server server;
  auto id = std::to_string(server.createSheet("test.customers"));
  auto name = [&] { return scalar("SELECT name FROM gridmeta.sheets WHERE id = " + id); };

  struct Case {
    const char* what;
    std::function<testing_support::Reply()> send;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"query only", [&] { return server.post("/set-name?sheet_id=" + id + "&name=q"); }, "q"},
      {"body wins over query",
       [&] {
         return server.post("/set-name?name=fromquery", {{"sheet_id", id}, {"name", "b"}});
       },
       "b"},
      {"first body value",
       [&] {
         return server.post("/set-name", {{"sheet_id", id}, {"name", "1st"}, {"name", "2nd"}});
       },
       "1st"},
      {"first query value", [&] { return server.post("/set-name?name=q1&name=q2&sheet_id=" + id); },
       "q1"},
      {"multipart",
       [&] {
         return server.postMultipart("/set-name", {{"sheet_id", id}, {"name", "m p"}});
       },
       "m p"},
      {"multipart first value",
       [&] {
         return server.postMultipart("/set-name", {{"name", "x"}, {"sheet_id", id}, {"name", "y"}});
       },
       "x"},
      {"encoded",
       [&] {
         return server.post("/set-name", {{"sheet_id", id}, {"name", "a+b&c=d é"}});
       },
       "a+b&c=d é"},
      {"empty name",
       [&] {
         return server.post("/set-name", {{"sheet_id", id}, {"name", ""}});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(name(), c.expected);
  }
}

TEST(Startup, CrossSiteWritesAreRefused) {
  Server server;
  auto id = std::to_string(server.createSheet("test.orders"));
  auto host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      // Typed into the address bar or sent by another program: no page of
      // this server asked for it.
      {{{"Sec-Fetch-Site", "none"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    auto r = server.post("/set-name", {{"sheet_id", id}, {"name", "n" + std::to_string(c.status)}},
                         c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Nothing refused was written; the accepted ones were.
  EXPECT_EQ(scalar("SELECT name FROM gridmeta.sheets WHERE id = " + id), "n200");
  // A write is a POST, from this site or any: a GET of it (a link, an
  // image) is refused before it reaches the handler.
  EXPECT_EQ(server.get("/set-name", {{"sheet_id", id}, {"name", "g"}}).status, 405);
  EXPECT_EQ(scalar("SELECT name FROM gridmeta.sheets WHERE id = " + id), "n200");
  // A dialog GET that would create a sheet is a write too.
  auto r =
      server.get("/modal", {{"table_name", "test.products"}}, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(server.get("/modal", {{"table_name", "test.products"}}).status, 405);
  EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.sheets WHERE tablename = 'products'"), "0");
  // Reading stays open.
  EXPECT_EQ(server.get("/", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
}

}  // namespace
