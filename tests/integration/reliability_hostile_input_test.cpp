// Hostile input on every route: each field of each route in turn gets each
// value of a list of bad values (huge, negative and malformed numbers,
// quotes, SQL fragments, invalid UTF-8, NUL bytes, very long texts), is left
// out, or is repeated. Every case must be answered (no dropped connection),
// with a status a user's bad input deserves, the server must keep running,
// and the database must change only where the route writes and only when
// the route says it succeeded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "support/dbstate.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// Marks a field to be left out instead of given a value.
const std::string kAbsent = "\x01<absent>";

std::vector<std::string> hostileValues() {
  return {kAbsent,
          "",
          " ",
          "0",
          "-1",
          "-9223372036854775808",
          "9223372036854775807",
          "9223372036854775808",
          "99999999999999999999",
          "2147483648",
          "-2147483649",
          "1.5",
          "1e3",
          "0x1F",
          "+7",
          " 7",
          "'",
          "\"",
          "a'b",
          "a\"b",
          "x'; DROP TABLE public.canary; --",
          "\" OR 1=1 --",
          "1); DELETE FROM public.canary; --",
          "$1",
          ":name",
          "\\",
          "\\'",
          std::string("a\0b", 3),
          "\xe2\x80\x98quoted\xe2\x80\x99 \xe2\x80\x9c"
          "double\xe2\x80\x9d",
          "\xff\xfe",
          "\xc3\x28",
          "\xc0\xaf",
          "\xed\xa0\x80",
          "<script>alert(1)</script>",
          "=1/0",
          "=SUM(",
          "=A1:A9223372036854775807",
          "=-(-(1-2))",
          "%",
          "%00",
          std::string(300, 'x'),
          std::string(70000, 'y'),
          "test.customers",
          "test.nope",
          "pg_catalog.pg_authid",
          "a b",
          "a.b.c.d"};
}

// Hostile names of the prefixed column fields (after the prefix).
std::vector<std::string> hostileFieldNames() {
  return {"",
          "test.customers",
          "test.customers id extra",
          "test.customers  id",
          "test.customers id;DROP",
          "test.customers \"id\"",
          "test.nope id",
          "public.canary id",
          "test.customers i\xff"
          "d",
          std::string("test.customers i\0d", 18),
          "99999999999999999999",
          "-1",
          std::string(1000, 'n')};
}

struct Route {
  std::string path;
  Fields base;                    // a valid request
  std::vector<std::string> vary;  // fields that take hostile values
  std::set<std::string> mayFail;  // fields whose bad value fails the request (500) by contract
  std::set<std::string> writes;   // tables the route may change when it succeeds
  bool getMatters = false;        // also sent as GET (the route behaves differently)
};

struct Case {
  std::string method;  // GET, POST (URL-encoded), MULTIPART
  std::string path;
  Fields fields;
  std::string label;
  const Route* route;
  std::string field;  // the field made hostile ("" for none)
};

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    createCanary();
    server_ = new Server();
    sheet_ = server_->createSheet("test.orders");
    std::string fkey = *scalar(
        "SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND "
        "conrelid = 'test.orders'::regclass");
    auto r = server_->post("/modal", {{"sheet_id", std::to_string(sheet_)}, {"fkey-0", fkey}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The sheet's extra column 0 with a cell at row 0, for the routes that
  // need a target.
  static void ensureExtraColumn() {
    std::string id = std::to_string(sheet_);
    if (*scalar("SELECT count(*)::text FROM gridmeta.sheetcols WHERE sheet_id = " + id) == "0") {
      ASSERT_EQ(server_->post("/add-column", {{"sheet_id", id}}).status, 200);
    }
    // Earlier cases may have hidden every row behind a filter.
    server_->post("/clear-filters", {{"sheet_id", id}});
    server_->post("/set-extra-cell", {{"sheet_id", id}, {"i", "0"}, {"j", "0"}, {"formula", "7"}});
  }

  Reply send(const Case& c) {
    if (c.method == "GET") return server_->get(c.path, c.fields);
    if (c.method == "MULTIPART") return server_->postMultipart(c.path, c.fields);
    return server_->post(c.path, c.fields);
  }

  // Sends the case and checks the answer, the server and the database.
  void run(const Case& c) {
    if (c.path == "/rename-column" || c.path == "/delete-column" || c.path == "/set-extra-cell" ||
        c.path == "/fill-column-down") {
      ensureExtraColumn();
    }
    auto before = snapshot();
    auto r = send(c);
    auto after = snapshot();
    ++sent_;
    std::string where = c.label + " -> " + std::to_string(r.status) + " " + printable(r.body, 200);
    ASSERT_NE(r.status, 0) << "no answer: " << where;
    ASSERT_TRUE(server_->running()) << "server died: " << where << "\n" << server_->log();

    // 405: a write sent with GET; 409: a write carrying a version other
    // than the sheet's, refused.
    static const std::set<int> fine = {200, 204, 304, 400, 404, 405, 409, 413, 414, 431, 501};
    bool contractFailure = r.status == 500 && c.route && c.route->mayFail.count(c.field);
    EXPECT_TRUE(fine.count(r.status) || contractFailure) << "unexpected status: " << where;
    if (r.status == 400 && !r.body.empty()) {  // an empty 400 is the HTTP layer's (bad multipart)
      EXPECT_EQ(r.contentType, "text/html") << where;
      EXPECT_EQ(r.body.rfind("<span class=\"has-text-danger\">", 0), 0u) << where;
    }

    auto diff = changed(before, after);
    for (auto& table : diff) {
      bool allowed = c.route && c.route->writes.count(table) &&
                     (r.status < 400 || c.path == "/modal");  // earlier joins stay applied
      EXPECT_TRUE(allowed) << table << " changed: " << where;
    }
    EXPECT_NE(after["public.canary"].find("gamma"), std::string::npos) << where;
  }

  static Server* server_;
  static int64_t sheet_;
  int sent_ = 0;
};

Server* HostileInput::server_ = nullptr;
int64_t HostileInput::sheet_ = 0;

std::vector<Route> routes(int64_t sheet) {
  std::string id = std::to_string(sheet);
  const std::string pkCustomer = "pk-test.customers id";
  return {
      {"/modal",
       {{"sheet_id", id}},
       {"sheet_id", "table_name", "add_join", "fkey-0"},
       {"table_name"},
       {"gridmeta.sheets"},
       true},
      {"/table",
       {{"sheet_id", id}, {"limit", "5"}},
       {"sheet_id", "limit", "table_name"},
       {"table_name"},
       {"gridmeta.sheets"},
       true},
      {"/new-row",
       {{"sheet_id", id}, {"limit", "5"}, {"table_name", "test.customers"}, {pkCustomer, "1"}},
       {"sheet_id", "limit", "table_name", pkCustomer},
       {},
       {},
       true},
      {"/add-row",
       {{"sheet_id", id},
        {"limit", "5"},
        {"column-test.orders status", "sweep"},
        {"column-test.orders total", "1"},
        {"column-test.customers name", "sweep"}},
       {"sheet_id", "limit", "column-test.orders status", "column-test.orders total", pkCustomer},
       {},
       {"test.orders", "test.customers"}},
      {"/add-column",
       {{"sheet_id", id}, {"limit", "5"}},
       {"sheet_id", "limit"},
       {},
       {"gridmeta.sheetcols", "gridmeta.sheets"}},
      {"/rename-column",
       {{"sheet_id", id}, {"limit", "5"}, {"col_index", "0"}, {"col_name", "renamed"}},
       {"sheet_id", "limit", "col_index", "col_name"},
       {},
       {"gridmeta.sheetcols"}},
      {"/delete-column",
       {{"sheet_id", id}, {"limit", "5"}, {"col_index", "0"}},
       {"sheet_id", "limit", "col_index", "col_id", "version"},
       {},
       {"gridmeta.sheetcols", "gridmeta.sheetcells", "gridmeta.sheets"}},
      {"/set-column-prefs",
       {{"sheet_id", id},
        {"limit", "5"},
        {"table_name", "test.orders"},
        {"col_name", "status"},
        {"hide", "false"},
        {"sorton", "true"},
        {"ascending", "false"}},
       {"sheet_id", "limit", "table_name", "col_name", "filter", "hide", "sorton", "ascending"},
       {},
       {"gridmeta.column_prefs"}},
      {"/unhide-columns",
       {{"sheet_id", id}, {"limit", "5"}},
       {"sheet_id", "limit"},
       {},
       {"gridmeta.column_prefs"}},
      {"/clear-filters",
       {{"sheet_id", id}, {"limit", "5"}},
       {"sheet_id", "limit"},
       {},
       {"gridmeta.column_prefs"}},
      {"/set-cell",
       {{"sheet_id", id},
        {"table_name", "test.customers"},
        {"col_name", "name"},
        {"value", "Sweep"},
        {"row", "0"},
        {pkCustomer, "2"}},
       {"sheet_id", "table_name", "col_name", "value", "row", pkCustomer, "version"},
       {"table_name", "row"},
       {"test.customers"}},
      {"/set-extra-cell",
       {{"sheet_id", id}, {"i", "0"}, {"j", "0"}, {"formula", "=1+2"}},
       {"sheet_id", "i", "j", "formula", "col_id", "limit"},
       {"i", "j"},
       {"gridmeta.sheetcells"}},
      {"/set-name",
       {{"sheet_id", id}, {"name", "Sweep sheet"}},
       {"sheet_id", "name"},
       {"sheet_id"},
       {"gridmeta.sheets"}},
      {"/fill-column-down",
       {{"sheet_id", id}, {"limit", "5"}, {"i", "0"}, {"j", "0"}, {"formula", "=1"}},
       {"sheet_id", "limit", "i", "j", "formula"},
       {"i", "j"},
       {"gridmeta.sheetcells"}},
      {"/export", {{"sheet_id", id}}, {"sheet_id"}, {}, {}},
      {"/", {}, {"sheet_id"}, {}, {}, true},
      {"/favicon.ico", {}, {"sheet_id"}, {}, {}, true},
  };
}

Fields withField(const Fields& base, const std::string& name, const std::string& value) {
  Fields out;
  bool seen = false;
  for (auto& [k, v] : base) {
    if (k != name) {
      out.emplace_back(k, v);
    } else if (value != kAbsent) {
      out.emplace_back(k, value);
      seen = true;
    } else {
      seen = true;
    }
  }
  if (!seen && value != kAbsent) out.emplace_back(name, value);
  return out;
}

std::string describe(const std::string& method, const std::string& path, const std::string& what) {
  return method + " " + path + " " + what;
}

TEST_F(HostileInput, EveryFieldOfEveryRoute) {
  auto table = routes(sheet_);
  auto values = hostileValues();
  int n = 0;
  for (auto& route : table) {
    // Valid requests first: the baseline must work (or be not implemented yet).
    run({"POST", route.path, route.base, describe("POST", route.path, "baseline"), &route, ""});
    for (auto& field : route.vary) {
      for (auto& value : values) {
        std::string what = "[" + field + "=" +
                           (value == kAbsent ? std::string("<absent>") : printable(value)) + "]";
        Fields fields = withField(route.base, field, value);
        run({"POST", route.path, fields, describe("POST", route.path, what), &route, field});
        if (route.getMatters) {
          run({"GET", route.path, fields, describe("GET", route.path, what), &route, field});
        }
        if (++n % 7 == 0 && value.find('\0') == std::string::npos) {
          run({"MULTIPART", route.path, fields, describe("MULTIPART", route.path, what), &route,
               field});
        }
        if (HasFatalFailure()) return;
      }
    }
  }
  std::printf("hostile input: %d requests\n", sent_);
}

TEST_F(HostileInput, RepeatedFieldsCountTheirFirstValue) {
  auto table = routes(sheet_);
  for (auto& route : table) {
    for (auto& field : route.vary) {
      std::string good;
      for (auto& [k, v] : route.base) {
        if (k == field) good = v;
      }
      for (auto& bad : {std::string("'; DROP TABLE public.canary; --"), std::string("\xff")}) {
        Fields badFirst = withField(route.base, field, bad);
        badFirst.emplace_back(field, good);
        run({"POST", route.path, badFirst,
             describe("POST", route.path, "[" + field + " repeated, hostile first]"), &route,
             field});
        Fields goodFirst = withField(route.base, field, good);
        goodFirst.emplace_back(field, bad);
        run({"POST", route.path, goodFirst,
             describe("POST", route.path, "[" + field + " repeated, valid first]"), &route, field});
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(HostileInput, HostileNamesOfPrefixedFields) {
  auto table = routes(sheet_);
  for (auto& route : table) {
    for (const char* prefix : {"pk-", "column-", "fkey-"}) {
      for (auto& name : hostileFieldNames()) {
        Fields fields = route.base;
        fields.emplace_back(prefix + name, "1");
        std::string what = "[field name " + printable(prefix + name) + "]";
        // A "pk-" field name that is not "table column" fails the request by contract.
        Route r = route;
        if (std::string(prefix) == "pk-") r.mayFail.insert(prefix + name);
        run({"POST", route.path, fields, describe("POST", route.path, what), &r, prefix + name});
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(HostileInput, StaticPaths) {
  for (const std::string& path : std::vector<std::string>{
           "/static/../CMakeLists.txt", "/static/%2e%2e/%2e%2e/etc/passwd",
           "/static/..%2fCMakeLists.txt", "/static/%00", "/static/index.css%00.js", "/static/",
           "/static//etc/passwd", "/static/\xff\xfe", "/static/" + std::string(10000, 'a'),
           "/static/index.css?x=%ff", "/static/./index.css",
           "/static/vendor/../../CMakeLists.txt"}) {
    Case c{"GET", path, {}, "GET " + printable(path), nullptr, ""};
    run(c);
    auto r = server_->get(path);
    EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos) << printable(path);
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << printable(path);
    if (HasFatalFailure()) return;
  }
}

// A body beyond the payload limit is refused with 413 and the connection is
// answered, not dropped; the server goes on serving.
TEST_F(HostileInput, HugeBodiesAreRefused) {
  std::string id = std::to_string(sheet_);
  for (auto type : {std::string("application/x-www-form-urlencoded"),
                    std::string("multipart/form-data; boundary=xyz")}) {
    std::string body;
    if (type.find("multipart") != std::string::npos) {
      body = "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
             std::string(10 << 20, 'z') + "\r\n--xyz--\r\n";
    } else {
      body = "sheet_id=" + id + "&name=" + std::string(10 << 20, 'z');
    }
    auto before = snapshot();
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    auto r = c.Post(("/set-name?sheet_id=" + id).c_str(), body, type.c_str());
    ASSERT_TRUE(r) << type << ": no answer (" << httplib::to_string(r.error()) << ")";
    EXPECT_EQ(r->status, 413) << type;
    EXPECT_TRUE(changed(before, snapshot()).empty()) << type;
    ASSERT_TRUE(server_->running());
    EXPECT_EQ(server_->get("/").status, 200);
  }
}

// One request written as raw bytes on a fresh connection; the client side
// is shut for writing after it when `endBody`, and whatever comes back until
// the server closes or 20 s pass is returned.
std::string rawExchange(int port, const std::string& request, bool endBody) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (endBody) shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
      // One answer is enough when the connection stays open.
      if (!endBody && answer.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  close(fd);
  return answer;
}

// Connections that send nothing (an idle browser keeps several open) must
// not keep other clients waiting.
TEST_F(HostileInput, IdleConnectionsDoNotHoldUpOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->get("/").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int fd : idle) close(fd);
}

int64_t peakRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// httplib reads a body into memory whole before any handler runs and checks
// only a declared length: it would inflate a compressed body (a gzip of a
// few hundred KB makes hundreds of MB), take a chunked one to its end, and
// wait for the client to close on a POST without a length. None of these
// may make the server hold more than its body limit.
TEST_F(HostileInput, BodiesAreNeverInflatedOrReadWithoutALimit) {
  std::string id = std::to_string(sheet_);
  const std::string target = "/set-name?sheet_id=" + id;

  // 256 MB of one letter, gzip-compressed to about 250 KB.
  std::string plain = "name=" + std::string(256 << 20, 'a');
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  plain = std::string();
  ASSERT_LT(packed.size(), 1u << 20);

  auto before = snapshot();
  // Compared with the peak so far: sanitizer builds hold far more memory
  // than the body limit on their own.
  const int64_t peakBefore = peakRssKb(server_->pid());
  for (const char* encoding : {"gzip", "br", "deflate", "GZIP"}) {
    httplib::Client c("127.0.0.1", server_->port());
    httplib::Headers headers = {{"Content-Encoding", encoding}};
    auto r = c.Post(target.c_str(), headers, packed, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << encoding;
    EXPECT_EQ(r->status, 415) << encoding;
  }
  EXPECT_LT(peakRssKb(server_->pid()) - peakBefore, 128 * 1024) << "the body was inflated";
  EXPECT_NE(server_->log().find("refused compressed request body POST /set-name from 127.0.0.1:"),
            std::string::npos);

  // A chunked body is read to its end without being kept and refused: once
  // the client has sent all it will, the server answers 413 or just closes.
  std::string chunked = "POST " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        "8\r\nname=big\r\n0\r\n\r\n";
  auto answer = rawExchange(server_->port(), chunked, /*endBody=*/true);
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 413 ", 0) == 0) << answer;
  EXPECT_TRUE(changed(before, snapshot()).empty());

  // A POST without a length has no body and is answered at once.
  auto started = std::chrono::steady_clock::now();
  answer = rawExchange(server_->port(),
                       "POST " + target + "&name=Bodiless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                       /*endBody=*/false);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(scalar("SELECT name FROM gridmeta.sheets WHERE id = " + id), "Bodiless");
  ASSERT_TRUE(server_->running());
  EXPECT_EQ(server_->get("/").status, 200);
}

// A browser's Accept-Encoding is answered by the dispatcher's cheap
// compression, never by httplib's (brotli at its slowest setting: seconds
// for one grid), and never by both: a gzip answer inflates to the plain one.
TEST_F(HostileInput, AnswersAreCompressedOnceAndCheaply) {
  std::string id = std::to_string(sheet_);
  for (const char* path : {"/table", "/static/vendor/bulma.min.css", "/"}) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_decompress(false);
    const std::string target = std::string(path) + "?sheet_id=" + id + "&limit=1000";
    auto plain = c.Get(target.c_str());
    auto started = std::chrono::steady_clock::now();
    auto offered = c.Get(target.c_str(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    auto gzipped = c.Get(target.c_str(), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain && offered && gzipped) << path;
    EXPECT_EQ(offered->status, 200) << path;
    const bool worth = plain->body.size() >= 1024;
    EXPECT_EQ(offered->get_header_value("Content-Encoding"), worth ? "zstd" : "") << path;
    EXPECT_EQ(gzipped->get_header_value("Content-Encoding"), worth ? "gzip" : "") << path;
    if (!worth) continue;
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string inflated(plain->body.size() + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(gzipped->body.data());
    zs.avail_in = static_cast<uInt>(gzipped->body.size());
    zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
    zs.avail_out = static_cast<uInt>(inflated.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << path;
    inflated.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(inflated, plain->body) << path;
  }
}

}  // namespace
