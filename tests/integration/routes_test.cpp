// The route wrappers, static files and the catch-all, through real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "support/harness.h"

using testing_support::Fields;
using testing_support::scalar;
using testing_support::Server;

namespace {

// Sends real HTTP requests to one server and checks status, body, content type and caching
// headers. The server is a function-local static, so it starts at the first call and every test
// here shares it. Tests that need a stored sheet create their own with createSheet and pass its id
// as text; the others use missing, malformed or unknown ids. Most requests go through the
// harness's get and post, while two tests open an httplib client on the server's port.
Server& server() {
  static Server s;
  return s;
}

// The entire response body, since the tests compare it with equality rather than search for it.
const char* kMissing = "<span class=\"has-text-danger\">missing sheet_id</span>";

TEST(Routes, MissingSheetIdOnRoutesThatRequireIt) {
  for (const char* path : {"/table", "/new-row", "/export"}) {
    auto r = server().get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, kMissing) << path;
    EXPECT_EQ(r.contentType, "text/html") << path;
  }
  for (const char* path : {"/add-row", "/add-column", "/rename-column", "/delete-column",
                           "/set-column-prefs", "/unhide-columns", "/clear-filters", "/set-cell",
                           "/set-extra-cell", "/set-name", "/fill-column-down"}) {
    auto r = server().post(path, {});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, kMissing) << path;
    EXPECT_EQ(r.contentType, "text/html") << path;
  }
}

TEST(Routes, BadSheetIdIsRefusedEverywhere) {
  for (const char* path : {"/", "/modal", "/table", "/set-name", "/export", "/favicon.ico"}) {
    auto r = std::string_view(path) == "/set-name" ? server().post(path, {{"sheet_id", "abc"}})
                                                   : server().get(path, {{"sheet_id", "abc"}});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body,
              "<span class=\"has-text-danger\">&#34;abc&#34; is not a whole number: invalid "
              "syntax</span>")
        << path;
  }
  auto r = server().get("/table", {{"sheet_id", "99999999999999999999"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("value out of range"), std::string::npos);
}

TEST(Routes, LimitIsCheckedAfterTheSheet) {
  auto r = server().get("/table", {{"limit", "x"}});
  EXPECT_EQ(r.body, kMissing);
  const std::string sheet = std::to_string(server().createSheet("test.orders"));
  r = server().get("/table", {{"sheet_id", sheet}, {"limit", "ten"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Rows per page must be a whole number from 1 to 10000."),
            std::string::npos);
}

// Regression: a sheet deleted elsewhere read as a new, empty one, so its
// page's requests answered "No table name provided" and the like, and a
// cell edit sent from it still reached the table. A sheet id that names no
// sheet is one that was deleted, for every route that reads a sheet.
TEST(Routes, ADeletedSheetIsSaidToBeDeletedEverywhere) {
  const std::string sheet = std::to_string(server().createSheet("test.customers"));
  ASSERT_EQ(server().post("/delete-sheet", {{"sheet_id", sheet}}).status, 204);
  const std::string before =
      *scalar("SELECT string_agg(name, ',' ORDER BY id) FROM test.customers");
  const std::vector<std::pair<std::string, Fields>> requests = {
      {"GET /table", {}},
      {"POST /table", {{"table_name", "test.orders"}}},
      {"GET /count", {}},
      {"POST /modal", {{"table_name", "test.orders"}}},
      {"POST /set-name", {{"name", "x"}}},
      {"POST /set-column-prefs",
       {{"table_name", "test.customers"}, {"col_name", "name"}, {"hide", "true"}}},
      {"POST /set-cell",
       {{"table_name", "test.customers"},
        {"col_name", "name"},
        {"row", "0"},
        {"value", "gone"},
        {"pk-test.customers id", "1"}}},
      {"POST /add-row", {{"column-test.customers name", "new"}}},
      {"GET /new-row", {{"table_name", "test.customers"}}},
      {"POST /add-column", {}},
      {"GET /export", {}},
      {"GET /cell",
       {{"table_name", "test.customers"},
        {"col_name", "name"},
        {"row", "0"},
        {"pk-test.customers id", "1"}}},
  };
  for (auto [what, fields] : requests) {
    fields.emplace_back("sheet_id", sheet);
    auto r = what.starts_with("GET") ? server().get(what.substr(4), fields)
                                     : server().post(what.substr(5), fields);
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_EQ(r.body, "<span class=\"has-text-danger\">This sheet was deleted.</span>") << what;
  }
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY id) FROM test.customers"), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM gridmeta.sheets WHERE id = $1", {sheet}), "0");
}

TEST(Routes, CatchAllRendersThePageForANewSheet) {
  for (const char* path : {"/", "/favicon.ico", "/no/such/page"}) {
    auto r = server().get(path);
    EXPECT_EQ(r.status, 200) << path;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.body.rfind("<!doctype html><html><head>", 0), 0u) << path;
    EXPECT_NE(r.body.find("<input name=\"sheet_id\" type=\"hidden\" value=\"0\"></body></html>"),
              std::string::npos)
        << path;
  }
}

TEST(Routes, StaticFiles) {
  auto r = server().get("/static/index.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.contentType.find("text/css"), std::string::npos);
  // Served byte for byte, small files and the 200 KB stylesheet alike.
  for (const char* file : {"index.css", "index.js", "vendor/bulma.min.css"}) {
    // Without DBSHEET_ROOT the files are looked up relative to the working directory.
    const char* root = std::getenv("DBSHEET_ROOT");
    std::ifstream in(std::string(root ? root : ".") + "/static/" + file, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so this stops the test before it compares
    // against nothing.
    ASSERT_FALSE(expected.empty()) << file;
    EXPECT_EQ(server().get(std::string("/static/") + file).body, expected) << file;
  }
  EXPECT_EQ(server().get("/static/nope.css").status, 404);
  EXPECT_EQ(server().get("/static/../CMakeLists.txt").status, 404);
  // The same climb out of the directory with its dots percent-encoded, so it must be refused after
  // decoding as well.
  EXPECT_EQ(server().get("/static/%2e%2e/CMakeLists.txt").status, 404);
}

// The page names its scripts and Bulma by their version, and a browser may
// keep a file so named; the plain URL, or another version's, is asked
// again on every use. index.js and index.css keep their plain URLs.
TEST(Routes, StaticFilesNamedByTheirVersionMayBeKept) {
  const std::string page = server().get("/").body;
  EXPECT_NE(page.find(R"(<script src="/static/index.js"></script>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/static/index.css">)"), std::string::npos);
  httplib::Client c("127.0.0.1", server().port());
  for (const char* file : {"page.js", "vendor/htmx.min.js", "vendor/bulma.min.css"}) {
    const std::string plain = std::string("/static/") + file;
    const size_t at = page.find("\"" + plain + "?v=");
    ASSERT_NE(at, std::string::npos) << file;
    // The match begins at the opening quote, so the URL starts one character later and runs up to
    // the closing quote. For "/static/page.js?v=1-2" in quotes, that leaves /static/page.js?v=1-2.
    const std::string named = page.substr(at + 1, page.find('"', at + 1) - at - 1);
    auto kept = c.Get(named);
    ASSERT_TRUE(kept) << named;
    EXPECT_EQ(kept->status, 200) << named;
    EXPECT_EQ(kept->get_header_value("Cache-Control"), "max-age=31536000, immutable") << named;
    EXPECT_EQ(kept->body, c.Get(plain)->body) << named;
    // No version, a wrong one and an empty one must each be answered, but without the long
    // lifetime.
    for (const std::string& other : {plain, plain + "?v=0-0", plain + "?v="}) {
      auto asked = c.Get(other);
      ASSERT_TRUE(asked) << other;
      EXPECT_EQ(asked->get_header_value("Cache-Control"), "no-cache") << other;
    }
  }
}

// A Range header asks a file for a part of it; a rendered page always comes
// whole, with 200.
TEST(Routes, RangesAreForFilesOnly) {
  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes, matching substr(0, 10)
  // below.
  const httplib::Headers range = {{"Range", "bytes=0-9"}};
  auto part = server().get("/static/index.css", {}, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, server().get("/static/index.css").body.substr(0, 10));

  auto sheet = std::to_string(server().createSheet("test.orders"));
  for (const char* path : {"/", "/table", "/modal"}) {
    auto whole = server().get(path, {{"sheet_id", sheet}});
    auto ranged = server().get(path, {{"sheet_id", sheet}}, range);
    EXPECT_EQ(ranged.status, 200) << path;
    EXPECT_EQ(ranged.body, whole.body) << path;
    // A page of ten bytes or fewer would look the same whole or cut, and the comparison above
    // would prove nothing.
    EXPECT_GT(ranged.body.size(), 10u) << path;
  }
}

// Fields must be UTF-8 text without NUL where a handler reads them; the
// page reads only sheet_id, so other fields of a link do not stop it.
TEST(Routes, TextFieldsAreCheckedWhereTheyAreRead) {
  const std::string refused =
      "<span class=\"has-text-danger\">Form fields must be UTF-8 text without NUL bytes</span>";
  auto sheet = std::to_string(server().createSheet("test.orders"));
  for (const char* path : {"/", "/elsewhere"}) {
    // \xE9 is é in Latin-1 but not valid UTF-8 here. The NUL is built with a length, because a
    // plain "\0" literal would convert to an empty string.
    auto r = server().get(path,
                          {{"sheet_id", sheet}, {"ref", "\xE9t\xE9"}, {"x", std::string(1, '\0')}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(server().get(path, {{"sheet_id", "1\xE9"}}).body, refused) << path;
  }
  auto r = server().post("/set-name", {{"sheet_id", sheet}, {"name", "caf\xE9"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
}

// Media types are read without regard to letter case.
TEST(Routes, FormBodiesOfAnyLetterCase) {
  auto sheet = std::to_string(server().createSheet("test.orders"));
  httplib::Client c("127.0.0.1", server().port());
  auto r =
      c.Post("/set-name", "sheet_id=" + sheet + "&name=Cased", "Application/X-WWW-Form-Urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(scalar("SELECT name FROM gridmeta.sheets WHERE id = $1", {std::stoll(sheet)}), "Cased");
}

}  // namespace
