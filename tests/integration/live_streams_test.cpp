// Live pages across processes: two real servers on one database, event
// streams opened on one, writes made through the other. Each stream must
// hear of exactly the changes that concern its sheet (its own page's
// writes excepted), hear "refresh" when its process lost the listening
// connection, and end promptly when its process drains.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/download.h"
#include "support/harness.h"
#include "support/live_stream.h"

using testing_support::Fields;
using testing_support::scalar;
using testing_support::Server;

namespace {

using namespace std::chrono_literals;

Server& writer() {
  static Server s;
  return s;
}

Server& reader() {
  static Server s(std::vector<std::string>{});
  return s;
}

using Stream = testing_support::LiveStream;

Fields cellEdit(const std::string& sheet, const std::string& value) {
  return {{"sheet_id", sheet},   {"row", "0"},     {"table_name", "test.orders"},
          {"col_name", "total"}, {"value", value}, {"pk-test.orders id", "10"}};
}

TEST(LiveStreams, ChangesReachThePagesTheyConcernInTheOtherProcess) {
  writer();
  const std::string orders = std::to_string(writer().createSheet("test.orders"));
  const std::string ordersToo = std::to_string(writer().createSheet("test.orders"));
  const std::string products = std::to_string(writer().createSheet("test.products"));
  Stream onOrders(reader(), orders, "pageA");
  Stream onOrdersToo(reader(), ordersToo, "pageB");
  Stream onProducts(reader(), products, "pageC");

  struct Case {
    const char* name;
    Fields fields;
    const char* path;
    // What each stream must hear: orders, the other orders sheet, products.
    std::array<std::vector<std::string>, 3> want;
  };
  const std::vector<Case> cases = {
      {"a cell edit reaches both sheets of the table",
       cellEdit(orders, "11.50"),
       "/set-cell",
       {{{"rows"}, {"rows"}, {}}}},
      {"a rename reaches that sheet's pages alone",
       {{"sheet_id", orders}, {"name", "Renamed"}},
       "/set-name",
       {{{"sheet"}, {}, {}}}},
      {"a page's own edit does not come back to it",
       [&] {
         auto f = cellEdit(orders, "12.50");
         f.emplace_back("live_page", "pageA");
         return f;
       }(),
       "/set-cell",
       {{{}, {"rows"}, {}}}},
      {"an extra column changes the sheet",
       {{"sheet_id", products}},
       "/add-column",
       {{{}, {}, {"sheet"}}}},
      {"a refused write announces nothing",
       {{"sheet_id", orders}, {"table_name", "test.orders"}, {"version", "999"}},
       "/add-row",
       {{{}, {}, {}}}},
  };
  for (const auto& c : cases) {
    auto r = writer().post(c.path, c.fields);
    ASSERT_LT(r.status, 500) << c.name << ": " << r.body;
    std::array<Stream*, 3> streams = {&onOrders, &onOrdersToo, &onProducts};
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!c.want[i].empty()) {
        EXPECT_TRUE(streams[i]->awaitEvent(1s)) << c.name << " #" << i;
      }
    }
    // Long enough for a stray event to have come too.
    std::this_thread::sleep_for(300ms);
    for (size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i]->take(), c.want[i]) << c.name << ", stream #" << i;
    }
  }
}

// The pages told of a change share one render per process (/live-table);
// a render begun before the change was heard must never answer a fetch
// made after the event, even within the time renders are kept.
TEST(LiveStreams, AFetchAfterAnEventSeesTheChange) {
  const std::string sheet = std::to_string(writer().createSheet("test.orders"));
  Stream stream(reader(), sheet, "pageT");
  auto grid = [&](const char* path, const char* offset) {
    return reader().get(path, {{"sheet_id", sheet}, {"offset", offset}}).body;
  };
  // The same answer as the grid's own route, page by page.
  EXPECT_EQ(grid("/live-table", "0"), grid("/table", "0"));
  EXPECT_EQ(grid("/live-table", "1"), grid("/table", "1"));
  EXPECT_NE(grid("/live-table", "0"), grid("/live-table", "1"));
  for (const char* value : {"31.25", "32.25", "33.25"}) {
    // Kept from the last fetch, or rendered now: shared either way.
    ASSERT_EQ(grid("/live-table", "0").find(std::string(">") + value + "</span>"),
              std::string::npos);
    ASSERT_LT(writer().post("/set-cell", cellEdit(sheet, value)).status, 300);
    ASSERT_TRUE(stream.awaitEvent(2s)) << value;
    EXPECT_EQ(stream.take(), std::vector<std::string>{"rows"});
    EXPECT_NE(grid("/live-table", "0").find(std::string(">") + value + "</span>"),
              std::string::npos)
        << "a render older than the event answered: " << value;
  }
}

// Regression: notifications sent while the listening connection was down
// are lost; the pages must be told to fetch everything once it is back.
TEST(LiveStreams, ALostListeningConnectionEndsInARefresh) {
  const std::string sheet = std::to_string(writer().createSheet("test.customers"));
  Stream stream(reader(), sheet, "pageR");
  auto ended = scalar(
      "SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity "
      "WHERE datname = current_database() AND application_name = 'dbsheet live'");
  ASSERT_EQ(ended, "2");  // one per process
  ASSERT_TRUE(stream.awaitEvent(5s)) << reader().log();
  EXPECT_EQ(stream.take(), std::vector<std::string>{"refresh"});
  // And changes reach it again.
  writer().post("/set-name", {{"sheet_id", sheet}, {"name", "Back"}});
  ASSERT_TRUE(stream.awaitEvent(2s));
  EXPECT_EQ(stream.take(), std::vector<std::string>{"sheet"});
}

// Changes made outside dbsheet are not announced; the modification counters
// show them, and the page is told to offer a refresh, not made to fetch.
TEST(LiveStreams, AnOutsideChangeGivesTheHint) {
  dbsheet::db::exec("CREATE TABLE public.outside (id INT PRIMARY KEY, note TEXT)");
  dbsheet::db::exec("INSERT INTO public.outside VALUES (1, 'a')");
  const std::string sheet = std::to_string(writer().createSheet("public.outside"));
  Stream stream(reader(), sheet, "pageX");
  // The counters are read every 5 s: the first reading is the baseline.
  std::this_thread::sleep_for(6s);
  dbsheet::db::exec("UPDATE public.outside SET note = 'b' WHERE id = 1");
  // Sessions report their counters within a second or so of going idle,
  // at worst some ten seconds; then the next reading.
  ASSERT_TRUE(stream.awaitEvent(20s)) << reader().log();
  EXPECT_EQ(stream.take(), std::vector<std::string>{"external"});
  // Its listening connection heard its probe (and dropped the other's).
  EXPECT_EQ(reader().log().find("does not hear"), std::string::npos) << reader().log();
}

// The test database's URL naming another database of the same cluster.
std::string inAnotherDatabase() {
  std::string url = testing_support::databaseURL();
  const size_t path = url.find('/', url.find("://") + 3);
  const size_t query = url.find('?', path);
  return url.replace(path + 1, (query == std::string::npos ? url.size() : query) - path - 1,
                     "postgres");
}

// Waits (up to 10 s) for `server` to find that it hears nothing.
void awaitDeafness(Server& server) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.log().find("does not hear") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(server.log().find("does not hear the notifications it sends"), std::string::npos)
      << server.log();
}

// A process whose listening connection hears nothing it sends, as through
// a pooler in transaction mode (here it listens in another database), still
// tells its own pages of its changes, once each: after it has found that
// out (said in the log), in its first seconds before it knows, and when its
// listening connection cannot be made at all.
TEST(LiveStreams, AProcessThatCannotHearItselfStillTellsItsOwnPages) {
  struct Case {
    const char* name;
    std::string listenURL;
    bool afterVerdict;
  };
  const std::vector<Case> cases = {
      {"once it knows", inAnotherDatabase(), true},
      {"in its first seconds", inAnotherDatabase(), false},
      {"with no listening connection", "postgresql://127.0.0.1:1/none?connect_timeout=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server deaf(std::vector<std::string>{}, {{"DBSHEET_LISTEN_URL", c.listenURL}});
    const std::string sheet = std::to_string(writer().createSheet("test.orders"));
    Stream stream(deaf, sheet, "pageE");
    if (c.afterVerdict) awaitDeafness(deaf);
    const bool known = deaf.log().find("does not hear") != std::string::npos;
    ASSERT_EQ(deaf.post("/set-cell", cellEdit(sheet, "13.50")).status, 200);
    ASSERT_TRUE(stream.awaitEvent(2s)) << deaf.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stream.take(), std::vector<std::string>{"rows"}) << deaf.log();
    if (!c.afterVerdict && known) {
      std::cerr << "note: the case came after the verdict on this machine\n";
    }
  }
}

// Two such processes, as behind one transaction pooler, hear each other's
// changes through the notes table, sheet changes included (which no
// counter shows), within a couple of seconds; a page's own change does not
// come back to it.
TEST(LiveStreams, ProcessesThatCannotHearPassTheirChangesOnThroughNotes) {
  const std::map<std::string, std::string> env = {{"DBSHEET_LISTEN_URL", inAnotherDatabase()}};
  Server one(std::vector<std::string>{}, env);
  Server two(std::vector<std::string>{}, env);
  // A table no other test here edits: its counters stay still.
  const std::string sheet = std::to_string(writer().createSheet("test.products"));
  Stream onTwo(two, sheet, "pageF");
  auto priceEdit = [&](const std::string& value) {
    return Fields{{"sheet_id", sheet},   {"row", "0"},     {"table_name", "test.products"},
                  {"col_name", "price"}, {"value", value}, {"pk-test.products id", "2"}};
  };
  awaitDeafness(one);
  awaitDeafness(two);

  struct Case {
    const char* name;
    const char* path;
    Fields fields;
    std::vector<std::string> want;  // on two's page
  };
  const std::vector<Case> cases = {
      {"a rename", "/set-name", {{"sheet_id", sheet}, {"name", "Heard"}}, {"sheet"}},
      {"a cell edit", "/set-cell", priceEdit("11"), {"rows"}},
      {"the page's own edit, made through the other process",
       "/set-cell",
       [&] {
         auto f = priceEdit("12");
         f.emplace_back("live_page", "pageF");
         return f;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = one.post(c.path, c.fields).status;
    ASSERT_TRUE(status == 200 || status == 204) << status << one.log();
    if (c.want.empty()) {
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(onTwo.take(), std::vector<std::string>{}) << two.log();
      continue;
    }
    ASSERT_TRUE(onTwo.awaitEvent(3s)) << two.log();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(onTwo.take(), c.want) << two.log();
  }
}

TEST(LiveStreams, ADrainingProcessEndsItsStreamsAtOnce) {
  Server own(std::vector<std::string>{});
  const std::string sheet = std::to_string(writer().createSheet("test.customers"));
  Stream stream(own, sheet, "pageD");
  const auto start = std::chrono::steady_clock::now();
  kill(own.pid(), SIGTERM);
  ASSERT_TRUE(stream.awaitEnd(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(own.waitExit(10), 0) << own.log();
}

// A page closed (or reloaded) gives its stream's place back within a
// moment: a stream kept for the length of a keep-alive period would let a
// few reloads fill the cap.
TEST(LiveStreams, AClosedPageGivesItsStreamUpAtOnce) {
  Server own(std::vector<std::string>{});
  const std::string sheet = std::to_string(writer().createSheet("test.customers"));
  auto streams = [&] {
    std::smatch m;
    const std::string body = own.get("/metrics").body;
    return std::regex_search(body, m, std::regex("\ndbsheet_streams_in_flight (\\d+)\n"))
               ? std::stoi(m[1])
               : -1;
  };
  testing_support::Download page(own.port(), "/live?sheet_id=" + sheet + "&live_page=pageX", 1);
  ASSERT_TRUE(page.awaitPaused(3s));
  page.resume();
  EXPECT_EQ(streams(), 1);
  const auto closed = std::chrono::steady_clock::now();
  page.close();
  while (streams() != 0 && std::chrono::steady_clock::now() - closed < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << own.log();
}

}  // namespace
