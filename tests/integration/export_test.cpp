// GET /export through the real binary: CSV quoting and formula-safe
// fields, a sheet's filters, order, hidden columns, join and extra column,
// memory that stays flat over a large export, and a client that goes away
// in the middle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/dbstate.h"
#include "support/download.h"
#include "support/harness.h"

using namespace std::chrono_literals;
using testing_support::column;
using testing_support::Download;
using testing_support::Fields;
using testing_support::printable;
using testing_support::scalar;
using testing_support::Server;

namespace {

constexpr int kBigRows = 200000;
constexpr int kBigWidth = 100;  // characters of text per row

// One handler slot: an export that kept its slot, or a connection, after
// it ended would hold up every request after it.
Server& server() {
  static bool created = (column("CREATE SCHEMA fx;"
                                "CREATE TABLE fx.q (id int PRIMARY KEY, t text, n numeric);"
                                "CREATE TABLE fx.big (id int PRIMARY KEY, t text);"
                                "INSERT INTO fx.big SELECT g, repeat('x', " +
                                std::to_string(kBigWidth) + ") FROM generate_series(1, " +
                                std::to_string(kBigRows) + ") g;"),
                         true);
  static Server s({"--create-example-tables"}, {{"DBSHEET_POOL_SIZE", "1"}});
  (void)created;
  return s;
}

std::string sheetOn(const std::string& table) {
  return std::to_string(server().createSheet(table));
}

void setPref(const std::string& sheet, const std::string& table, const std::string& col,
             Fields more) {
  Fields fields = {{"sheet_id", sheet}, {"table_name", table}, {"col_name", col}};
  fields.insert(fields.end(), more.begin(), more.end());
  auto r = server().post("/set-column-prefs", fields);
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string oidOf(const std::string& source, const std::string& target) {
  return *scalar(
      "SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND conrelid = $1::regclass AND "
      "confrelid = $2::regclass",
      {source, target});
}

long statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Sessions of the test database inside a transaction (running a statement
// or between two): an export's cursor while it runs, nobody once it is over.
int openTransactions() {
  return std::stoi(*scalar(
      "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
      "backend_type = 'client backend' AND xact_start IS NOT NULL AND pid <> pg_backend_pid()"));
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Waits up to `bound` for `done`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Export, QuotesFieldsAsRFC4180AndDefusesFormulas) {
  server();
  struct Case {
    const char* name;
    const char* t;  // SQL expression
    const char* n;
    const char* line;  // the exported record, CRLF excluded
  };
  const Case cases[] = {
      {"plain", "'plain'", "1.50", "plain,1.50"},
      {"comma", "'a,b'", "NULL", "\"a,b\","},
      {"quote", "'say \"hi\"'", "NULL", "\"say \"\"hi\"\"\","},
      {"LF", "E'one\\ntwo'", "NULL", "\"one\ntwo\","},
      {"CRLF", "E'one\\r\\ntwo'", "NULL", "\"one\r\ntwo\","},
      {"formula", "'=1+2'", "NULL", "'=1+2,"},
      {"formula with quotes and comma", "'=HYPERLINK(\"http://x\",\"y\")'", "NULL",
       "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","},
      {"plus", "'+cmd'", "NULL", "'+cmd,"},
      {"minus formula", "'-2+3'", "NULL", "'-2+3,"},
      {"at", "'@SUM(A1)'", "NULL", "'@SUM(A1),"},
      {"tab", "E'\\tx'", "NULL", "'\tx,"},
      {"CR", "E'\\rx'", "NULL", "\"'\rx\","},
      // A number is data wherever it is: a negative one keeps its sign bare.
      {"negative number as text", "'-5'", "-5", "-5,-5"},
      {"number with exponent", "'-1.5e3'", "-0.25", "-1.5e3,-0.25"},
      {"NULL against empty text", "NULL", "NULL", ","},
      {"empty text", "''", "0", "\"\",0"},
      {"non-ASCII", "'Grüße, 東京'", "NULL", "\"Grüße, 東京\","},
      {"non-ASCII plain", "'Ελλάδα'", "NULL", "Ελλάδα,"},
  };
  column("DELETE FROM fx.q");
  std::string want = "q.id,q.t,q.n\r\n";
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    column("INSERT INTO fx.q VALUES (" + std::to_string(id) + ", " + c.t + ", " + c.n + ")");
    want += std::to_string(id) + "," + c.line + "\r\n";
  }
  std::string sheet = sheetOn("fx.q");
  setPref(sheet, "fx.q", "id", {{"sorton", "true"}, {"ascending", "true"}});

  auto r = server().get("/export", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "text/csv; charset=utf-8");
  id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string record = "\r\n" + std::to_string(id) + "," + c.line + "\r\n";
    EXPECT_NE(r.body.find(record), std::string::npos)
        << c.name << ": want " << printable(record) << " in " << printable(r.body, 2000);
  }
  EXPECT_EQ(r.body, want);
}

// The response head as it came over the wire (httplib's client decodes
// percent signs in header values).
std::string rawHead(const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n;
       got.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n\r\n"));
}

TEST(Export, NamesTheFileAfterTheSheet) {
  std::string sheet = sheetOn("fx.q");
  auto named = server().post("/set-name", {{"sheet_id", sheet}, {"name", "Q3 \"final\"/Grüße"}});
  ASSERT_LT(named.status, 300) << named.body;
  EXPECT_NE(rawHead("/export?sheet_id=" + sheet)
                .find("\r\nContent-Disposition: attachment; filename=\"Q3 _final__Gr____e.csv\"; "
                      "filename*=UTF-8''Q3%20%22final%22%2FGr%C3%BC%C3%9Fe.csv\r\n"),
            std::string::npos)
      << rawHead("/export?sheet_id=" + sheet);
}

// The sheet as the grid shows it: filtered, sorted, a column hidden, the
// joined table's columns, and an extra column whose cells reach two rows.
TEST(Export, WritesTheSheetAsShownWithJoinFiltersOrderAndExtraColumn) {
  std::string sheet = sheetOn("test.orders");
  auto r = server().post("/modal",
                         {{"sheet_id", sheet}, {"fkey-0", oidOf("test.orders", "test.customers")}});
  ASSERT_EQ(r.status, 200) << r.body;
  setPref(sheet, "test.orders", "total", {{"filter", "> 100"}});
  setPref(sheet, "test.orders", "id", {{"sorton", "true"}, {"ascending", "false"}});
  setPref(sheet, "test.orders", "customer_id", {{"hide", "true"}});
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  for (auto [j, formula] : {std::pair{"0", "=total1*2"}, std::pair{"1", "=A1+1"}}) {
    r = server().post("/set-extra-cell",
                      {{"sheet_id", sheet}, {"i", "0"}, {"j", j}, {"formula", formula}});
    ASSERT_EQ(r.status, 200) << formula << ": " << r.body;
  }

  r = server().get("/export", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "orders.id,orders.total,orders.status,customers.id,customers.name,A\r\n"
            "11,169.01,unfilled,8,Heidi,338.02\r\n"
            "10,2225.76,shipped,7,Grace,339.02\r\n"
            "9,345.20,unfilled,7,Grace,\r\n"
            "5,349.21,shipped,4,Dave,\r\n"
            "4,2000,unfilled,3,Carol,\r\n"
            "2,2010.99,shipped,2,Bob,\r\n"
            "1,123.45,unfilled,1,Alice,\r\n");
}

TEST(Export, RefusesWhatTheGridRefuses) {
  std::string badFilter = sheetOn("test.orders");
  setPref(badFilter, "test.orders", "total", {{"filter", "> 'many'"}});
  struct Case {
    Fields query;
    const char* message;
  };
  const Case cases[] = {
      {{}, "missing sheet_id"},
      {{{"sheet_id", "x1"}}, ""},
      {{{"sheet_id", "987654"}}, "This sheet was deleted."},
      {{{"sheet_id", badFilter}}, "total is a number: &#39;many&#39; cannot be compared"},
  };
  for (const Case& c : cases) {
    auto r = server().get("/export", c.query);
    EXPECT_EQ(r.status, 400) << c.message << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

// Every row goes out, and the server's memory does not grow with them: the
// rows are read and sent a batch at a time.
TEST(Export, LargeSheetStreamsInBoundedMemory) {
  std::string sheet = sheetOn("fx.big");
  const int pid = server().pid();
  {
    // Resets the peak (VmHWM) to the current size.
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
  }
  const long before = statusField(pid, "VmRSS");

  httplib::Client c("127.0.0.1", server().port());
  c.set_read_timeout(60, 0);
  size_t bytes = 0, lines = 0;
  auto r = c.Get(("/export?sheet_id=" + sheet).c_str(), [&](const char* data, size_t n) {
    bytes += n;
    for (size_t i = 0; i < n; ++i) lines += data[i] == '\n';
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(lines, static_cast<size_t>(kBigRows) + 1);
  EXPECT_GT(bytes, static_cast<size_t>(kBigRows) * kBigWidth);
  const long peak = statusField(pid, "VmHWM");
  ASSERT_GT(before, 0);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine (up to 256 MB), so
  // every batch ever read shows in the peak: only the rows are checked.
  return;
#endif
  // The file is over 20 MB; holding it, or the result, would show here.
  EXPECT_LT(peak - before, 16 * 1024) << "kB: before " << before << ", peak " << peak;
}

// A download the browser cancels: the server stops, closes the cursor,
// gives its connection and its (only) handler slot back, and goes on
// answering.
TEST(Export, ClientThatGoesAwayLeavesTheServerHealthy) {
  std::string sheet = sheetOn("fx.big");
  for (int round = 0; round < 2; ++round) {
    httplib::Client c("127.0.0.1", server().port());
    size_t bytes = 0;
    auto r = c.Get(("/export?sheet_id=" + sheet).c_str(), [&](const char*, size_t n) {
      bytes += n;
      return bytes < 200 * 1024;  // false: the client stops reading and closes
    });
    EXPECT_FALSE(r);
    EXPECT_GE(bytes, 200u * 1024);
  }
  // The server learns of it at its next write, and logs once it let go.
  const std::string stopped = "export of sheet " + sheet + " stopped after";
  auto over = [&] {
    const std::string log = server().log();
    size_t lines = 0;
    for (size_t at = log.find(stopped); at != std::string::npos; at = log.find(stopped, at + 1)) {
      ++lines;
    }
    return lines == 2 && openTransactions() == 0;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!over() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(over()) << "open transactions: " << openTransactions() << "\n" << server().log();
  auto r = server().get("/export", {{"sheet_id", sheetOn("test.customers")}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("customers.id,customers.name\r\n")) << r.body;
}

// A client that pauses longer than a socket write may wait (5 s) still
// gets every row; one that takes nothing for DBSHEET_STREAM_STALL_SECONDS
// is given up while it still holds the connection open, and the cursor
// closes without waiting for it.
TEST(Export, ASlowReaderGetsEveryRowAndAStalledOneIsGivenUp) {
  struct Case {
    const char* name;
    const char* stallSeconds;
    bool complete;
  };
  const std::array cases = {
      Case{"a pause of 8 s", "60", true},
      Case{"a pause past the stall bound", "2", false},
  };
  server();  // makes fx.big
  for (const auto& c : cases) {
    Server own({}, {{"DBSHEET_STREAM_STALL_SECONDS", c.stallSeconds}});
    const std::string sheet = std::to_string(own.createSheet("fx.big"));
    Download download(own.port(), "/export?sheet_id=" + sheet, 100 * 1024);
    ASSERT_TRUE(download.awaitPaused(10s)) << c.name;
    if (c.complete) {
      std::this_thread::sleep_for(8s);
    } else {
      EXPECT_TRUE(eventually(
          [&] {
            return contains(own.log(), "the client took nothing for 2 s") &&
                   openTransactions() == 0;
          },
          20s))
          << c.name << "\n"
          << own.log();
    }
    auto out = download.finish(60s);
    ASSERT_TRUE(out.ended) << c.name;
    EXPECT_EQ(out.status, 200) << c.name;
    EXPECT_EQ(out.complete, c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(lines(out.body), static_cast<size_t>(kBigRows) + 1) << c.name;
      EXPECT_TRUE(eventually(
          [&] {
            return contains(own.log(),
                            "export of sheet " + sheet + ": " + std::to_string(kBigRows) + " rows");
          },
          5s))
          << own.log();
    }
  }
}

// While an export holds the only handler slot (its client not reading),
// the metrics count it, and a grid load waits DBSHEET_SLOT_WAIT_SECONDS for
// the slot, then is told to come back rather than left hanging.
TEST(Export, AnExportHoldingTheOnlySlotIsCountedAndOthersAreToldToRetry) {
  server();  // makes fx.big
  Server own({}, {{"DBSHEET_POOL_SIZE", "1"}, {"DBSHEET_SLOT_WAIT_SECONDS", "1"}});
  const std::string sheet = std::to_string(own.createSheet("fx.big"));
  auto metricsHave = [&](const std::vector<std::string>& wants) {
    const std::string body = own.get("/metrics").body;
    for (const auto& want : wants) {
      if (!contains(body, want)) return false;
    }
    return true;
  };
  Download download(own.port(), "/export?sheet_id=" + sheet, 100 * 1024);
  ASSERT_TRUE(download.awaitPaused(10s));
  EXPECT_TRUE(metricsHave({"dbsheet_pool_in_use 1\n", "dbsheet_streams_in_flight 1\n",
                           "dbsheet_requests_in_flight 1\n"}))
      << own.get("/metrics").body;

  httplib::Client c("127.0.0.1", own.port());
  const auto start = std::chrono::steady_clock::now();
  auto busy = c.Get(("/table?sheet_id=" + sheet).c_str());
  ASSERT_TRUE(busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "2");
  EXPECT_EQ(busy->body,
            "The server is busy: every database connection is in use. Try again in a moment.\n");
  EXPECT_TRUE(metricsHave({"dbsheet_slot_timeouts_total 1\n", "dbsheet_pool_waiting 0\n"}));

  auto out = download.finish(60s);
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(eventually(
      [&] {
        return metricsHave({"dbsheet_pool_in_use 0\n", "dbsheet_streams_in_flight 0\n",
                            "dbsheet_requests_in_flight 0\n"});
      },
      5s))
      << own.get("/metrics").body;
  EXPECT_EQ(own.get("/table", {{"sheet_id", sheet}}).status, 200);
}

}  // namespace
