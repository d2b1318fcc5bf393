// Database faults while the server runs: the database stops, restarts, or
// drops the server's connections. Requests during an outage fail cleanly
// (answered 500 and logged, never hung or dropped), the server keeps
// running, and once the database is back requests succeed without
// restarting the server. The faults are injected into a small cluster of
// this test's own (initdb into a folder under the build directory), so
// other tests running at the same time are not disturbed. Open live pages
// are told to fetch everything once their process listens again. Needs
// root (to run PostgreSQL as its own user); skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <pqxx/pqxx>
#include <thread>

#include "support/dbstate.h"
#include "support/harness.h"
#include "support/live_stream.h"

using namespace testing_support;

namespace {

const char* kPgBin = "/usr/lib/postgresql/15/bin";
const char* kSecret = "FaultSecret1";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class Cluster {
 public:
  Cluster() {
    dir_ = (std::filesystem::current_path() / ("fault-pg-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    sh("chown postgres:postgres '" + dir_ + "'");
    ok_ = sh(as("'" + std::string(kPgBin) + "/initdb' -D '" + dir_ + "/data' -A trust -E UTF8 " +
                "--locale=C.UTF-8 >'" + dir_ + "/initdb.log' 2>&1")) == 0 &&
          start();
  }
  ~Cluster() {
    sh(as(ctl("stop -m immediate")) + " >/dev/null 2>&1");
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  bool start() {
    return sh(as(ctl("start -w -t 60 -l '" + dir_ + "/pg.log' -o \"-c listen_addresses='' " +
                     "-c port=5432 -c unix_socket_directories='" + dir_ + "' -c fsync=off\"")) +
              " >/dev/null") == 0;
  }
  bool stop() { return sh(as(ctl("stop -w -m fast")) + " >/dev/null") == 0; }
  bool restart() { return sh(as(ctl("restart -w -m fast")) + " >/dev/null") == 0; }
  std::string url() const {
    return "postgresql:///postgres?host=" + dir_ + "&port=5432&user=postgres";
  }
  // Ends every session of the database but the caller's and returns how
  // many there were, or -1 if one outlived the bound. pg_terminate_backend
  // only signals: a backend that has not yet acted on it still answers, and
  // drops the next statement it is sent. Its row leaves pg_stat_activity
  // only after it has told its client, so that is what to wait for.
  int terminateSessions() {
    pqxx::connection c(url());
    pqxx::nontransaction t(c);
    auto r = t.exec(
        "SELECT count(pg_terminate_backend(pid)), array_agg(pid) FROM pg_stat_activity "
        "WHERE datname = 'postgres' AND pid <> pg_backend_pid()");
    const int ended = r[0][0].as<int>();
    const std::string pids = r[0][1].is_null() ? "{}" : r[0][1].c_str();
    const std::string alive =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(" + t.quote(pids) + "::int[])";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (t.exec(alive)[0][0].as<int>() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended;
  }
  std::string query(const std::string& sql) {
    pqxx::connection c(url());
    pqxx::nontransaction t(c);
    auto r = t.exec(sql);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }

 private:
  std::string as(const std::string& cmd) { return "runuser -u postgres -- " + cmd; }
  std::string ctl(const std::string& args) {
    return "'" + std::string(kPgBin) + "/pg_ctl' -D '" + dir_ + "/data' " + args;
  }
  std::string dir_;
  bool ok_ = false;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DatabaseFaults, OutagesFailCleanlyAndServingResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a PostgreSQL cluster";
  Cluster pg;
  ASSERT_TRUE(pg.ok()) << "could not start a private cluster";
  Server server({"--create-example-tables"}, {{"DATABASE_URL", pg.url() + "&password=" + kSecret}});
  int64_t sheet = server.createSheet("test.customers");
  std::string id = std::to_string(sheet);
  auto grid = [&] { return server.get("/table", {{"sheet_id", id}}); };
  ASSERT_EQ(grid().status, 200);
  int faults = 0, failed = 0;

  // 1. The database stops: requests that need it fail at once, with 500.
  ASSERT_TRUE(pg.stop());
  ++faults;
  for (int k = 0; k < 4; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = grid();
    EXPECT_EQ(r.status, 500) << "during the outage: " << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    failed += r.status == 500;
    r = server.post("/set-name", {{"sheet_id", id}, {"name", "during outage"}});
    EXPECT_EQ(r.status, 500);
    failed += r.status == 500;
  }
  EXPECT_EQ(server.get("/", {{"sheet_id", id}}).status, 200) << "pages without the database";
  ASSERT_TRUE(server.running());

  // 2. It comes back: the very next requests succeed.
  ASSERT_TRUE(pg.start());
  EXPECT_EQ(grid().status, 200);
  EXPECT_EQ(server.post("/set-name", {{"sheet_id", id}, {"name", "after outage"}}).status, 200);
  EXPECT_EQ(pg.query("SELECT name FROM gridmeta.sheets WHERE id = " + id), "after outage");

  // 3. A fast restart between two requests: the pool holds connections
  // that are all dead now; the next request must still succeed.
  for (int k = 0; k < 4; ++k) grid();  // fill the pool
  ASSERT_TRUE(pg.restart());
  ++faults;
  auto r = grid();
  EXPECT_EQ(r.status, 200) << "first request after a restart: " << r.body;
  failed += r.status == 500;
  EXPECT_EQ(grid().status, 200);

  // 4. The database ends the server's sessions (an administrator, a
  // failover): the same.
  for (int k = 0; k < 4; ++k) grid();
  EXPECT_GT(pg.terminateSessions(), 0) << "no session to end, or one outlived the wait";
  ++faults;
  r = grid();
  EXPECT_EQ(r.status, 200) << "first request after the sessions ended: " << r.body;
  failed += r.status == 500;
  EXPECT_EQ(server.post("/set-name", {{"sheet_id", id}, {"name", "after kill"}}).status, 200);

  // 5. A restart under load: every request is answered (200 or 500), and
  // afterwards all succeed.
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0}, served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        auto a = grid();
        if (a.status != 200 && a.status != 500) ++unanswered;
        ++served;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(pg.restart());
  ++faults;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(grid().status, 200) << "after the restart under load";
  ASSERT_TRUE(server.running());

  // Every failure was logged with the client address; no secret leaked.
  std::string log = server.log();
  EXPECT_GE(countOf(log, "request failed for 127.0.0.1:"), failed);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  std::printf(
      "database faults: %d injected, %d requests failed during outages, %d served under "
      "a restart\n",
      faults, failed, served.load());
}

// A real restart of PostgreSQL under two processes: a page open on one
// process must be told to fetch everything ("refresh"), since whatever was
// announced while its process could not listen is lost, and an edit made
// through the other process afterwards must reach it again.
TEST(DatabaseFaults, ALivePageSurvivesARestart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a PostgreSQL cluster";
  Cluster pg;
  ASSERT_TRUE(pg.ok()) << "could not start a private cluster";
  Server writer({"--create-example-tables"}, {{"DATABASE_URL", pg.url()}});
  Server reader(std::vector<std::string>{}, {{"DATABASE_URL", pg.url()}});
  const std::string sheet = std::to_string(writer.createSheet("test.orders"));
  auto edit = [&](const std::string& value) {
    return writer.post("/set-cell", {{"sheet_id", sheet},
                                     {"row", "0"},
                                     {"table_name", "test.orders"},
                                     {"col_name", "total"},
                                     {"value", value},
                                     {"pk-test.orders id", "10"}});
  };
  LiveStream page(reader, sheet, "pageR");
  ASSERT_TRUE(page.opened()) << reader.log();
  ASSERT_LT(edit("11.50").status, 300);
  ASSERT_TRUE(page.awaitEvent(std::chrono::seconds(2))) << "before the restart";
  EXPECT_EQ(page.take(), std::vector<std::string>{"rows"});

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pg.restart());
  ASSERT_TRUE(page.awaitEvent(std::chrono::seconds(20))) << reader.log();
  EXPECT_EQ(page.take(), std::vector<std::string>{"refresh"});
  std::printf("restart to refresh: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));

  // The writer's pool holds connections that died with the server; the
  // edit still succeeds, and its announcement crosses over.
  auto r = edit("12.50");
  ASSERT_LT(r.status, 300) << r.body;
  ASSERT_TRUE(page.awaitEvent(std::chrono::seconds(2))) << "after the restart";
  EXPECT_EQ(page.take(), std::vector<std::string>{"rows"});
  EXPECT_TRUE(reader.running() && writer.running());
  EXPECT_NE(reader.log().find("live: listening again"), std::string::npos) << reader.log();
}

TEST(DatabaseFaults, StartUpWithoutADatabaseEndsWithAMessage) {
  for (std::string url :
       {"postgresql://dbsheet:" + std::string(kSecret) + "@127.0.0.1:1/none?connect_timeout=5",
        "postgresql:///none?host=/nonexistent-dir&port=5432&password=" + std::string(kSecret),
        std::string("host=127.0.0.1 port=1 password=") + kSecret,
        "postgresql://u:" + std::string(kSecret) + "@h:notaport/db",
        "postgresql://u:" + std::string(kSecret) + "@h/db?bogus=1",
        "not a url " + std::string(kSecret)}) {
    std::string log;
    int status = runToExit({}, {{"DATABASE_URL", url}, {"GM_PORT", "0"}}, &log, 30);
    EXPECT_NE(status, 0) << printable(url) << "\n" << log;
    EXPECT_NE(status, -1) << "still running: " << printable(url);
    EXPECT_NE(log.find("start-up failed"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the password leaked:\n" << log;
    EXPECT_EQ(log.find("Listening"), std::string::npos) << log;
  }
}

}  // namespace
