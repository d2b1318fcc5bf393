// Cross-site requests: a page of another site can make a browser send
// requests here with the user's network position. Every request that
// changes something must be refused (403, nothing changed) when the browser
// marks it as cross-site (Sec-Fetch-Site) or its Origin is not this host;
// the same request from this site's own page works. Reading stays open.
#include <gtest/gtest.h>

#include "support/dbstate.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// Sends a list of writing requests with the headers a foreign page would cause and expects 403 and
// an unchanged database, then sends the POST ones with this site's own headers and expects them to
// work. The suite shares one server, two sheets and a foreign key oid, set up once before the
// first test. writes() builds the requests from that state, send() puts one on the wire and
// label() names it in a failure. Refusals are tested first; the accepted writes then change the
// shared sheet, which the reading test uses last.
class CrossSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    createCanary();
    server_ = new Server();
    sheet_ = server_->createSheet("test.orders");
    // Gives the sheet an extra column at index 0, which the rename, fill, delete and extra-cell
    // requests in writes() address.
    server_->post("/add-column", {{"sheet_id", std::to_string(sheet_)}});
    victim_ = server_->createSheet("test.customers");
    // The oid is the value the dialog's "fkey-0" field takes. The regclass cast makes the query
    // fail if test.orders does not exist.
    fkey_ = *scalar(
        "SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND "
        "conrelid = 'test.orders'::regclass");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string self() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Every request that writes, as a method, a path and its fields. Routes do
  // not look at the method, so a GET, HEAD or OPTIONS to them writes too.
  struct Write {
    std::string method;
    std::string path;
    Fields fields;
  };
  // Reads sheet_, victim_ and fkey_ when called, so it needs SetUpTestSuite to have run. The order
  // of the forms matters once they are accepted: the test of this site's own writes sends them
  // from top to bottom against the same sheet.
  static std::vector<Write> writes() {
    std::string id = std::to_string(sheet_);
    std::vector<Write> w;
    std::vector<std::pair<std::string, Fields>> forms = {
        {"/set-name", {{"sheet_id", id}, {"name", "evil"}}},
        {"/table", {{"sheet_id", id}, {"table_name", "test.customers"}}},
        {"/modal", {{"table_name", "test.products"}}},
        {"/modal", {{"sheet_id", id}, {"fkey-0", fkey_}}},
        {"/add-column", {{"sheet_id", id}}},
        {"/rename-column", {{"sheet_id", id}, {"col_index", "0"}, {"col_name", "evil"}}},
        {"/set-extra-cell", {{"sheet_id", id}, {"i", "0"}, {"j", "0"}, {"formula", "evil"}}},
        {"/fill-column-down", {{"sheet_id", id}, {"i", "0"}, {"j", "0"}, {"formula", "evil"}}},
        {"/delete-column", {{"sheet_id", id}, {"col_index", "0"}}},
        {"/set-cell",
         {{"sheet_id", id},
          {"table_name", "test.orders"},
          {"col_name", "status"},
          {"value", "evil"},
          {"row", "0"},
          {"pk-test.orders id", "1"}}},
        // Column 1 is a number or a text whichever table the sheet shows by then.
        {"/paste", {{"sheet_id", id}, {"row", "0"}, {"col", "1"}, {"text", "1"}}},
        {"/add-row",
         {{"sheet_id", id},
          {"column-test.orders status", "evil"},
          {"column-test.orders customer_id", "1"}}},
        {"/set-column-prefs",
         {{"sheet_id", id},
          {"table_name", "test.orders"},
          {"col_name", "status"},
          {"hide", "true"}}},
        {"/unhide-columns", {{"sheet_id", id}}},
        {"/clear-filters", {{"sheet_id", id}}},
        {"/live-trigger", {{"sheet_id", id}, {"do", "install"}}},
        // A sheet of its own: deleting the one above would leave the writes
        // after it nothing to change.
        {"/delete-sheet", {{"sheet_id", std::to_string(victim_)}}},
    };
    for (auto& [path, fields] : forms) {
      for (const char* method : {"POST", "GET", "HEAD", "OPTIONS", "PUT", "DELETE", "PATCH"}) {
        // "/table" and "/live-trigger" write only on POST; the other routes
        // whatever the method.
        const bool postOnly = path == "/table" || path == "/live-trigger";
        // A GET of these two paths is a read, which ReadingStaysOpen expects to be answered. PUT,
        // PATCH and DELETE stay in the list and must be refused like POST.
        if (postOnly && std::string(method) != "POST" && std::string(method) != "PUT" &&
            std::string(method) != "PATCH" && std::string(method) != "DELETE") {
          continue;
        }
        // The 17 forms give 15 * 7 + 2 * 4 = 113 requests.
        w.push_back({method, path, fields});
      }
    }
    return w;
  }

  static httplib::Result send(const Write& w, const httplib::Headers& headers) {
    std::string query, body;
    // The same encoded string serves as URL query or as form body, depending on the method. The
    // "&" goes before each pair but the first, giving for example "sheet_id=5&name=evil".
    for (auto& [k, v] : w.fields) {
      (query.empty() ? query : query += "&");
      query += urlEncode(k) + "=" + urlEncode(v);
    }
    // A new client for each request, so no connection state carries over from one case to the
    // next.
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    const char* form = "application/x-www-form-urlencoded";
    std::string target = w.path + "?" + query;
    if (w.method == "GET") return c.Get(target.c_str(), headers);
    if (w.method == "HEAD") return c.Head(target.c_str(), headers);
    if (w.method == "OPTIONS") return c.Options(target.c_str(), headers);
    if (w.method == "POST") return c.Post(w.path.c_str(), headers, query, form);
    if (w.method == "PUT") return c.Put(w.path.c_str(), headers, query, form);
    if (w.method == "PATCH") return c.Patch(w.path.c_str(), headers, query, form);
    // DELETE is what remains after the tests above; like GET, HEAD and OPTIONS it carries its
    // fields in the URL.
    return c.Delete(target.c_str(), headers);
  }

  static std::string label(const Write& w, const httplib::Headers& h) {
    std::string out = w.method + " " + w.path;
    for (auto& [k, v] : h) out += " [" + k + ": " + v + "]";
    return out;
  }

  static Server* server_;
  static int64_t sheet_;
  static int64_t victim_;
  static std::string fkey_;
};

Server* CrossSite::server_ = nullptr;
int64_t CrossSite::sheet_ = 0;
int64_t CrossSite::victim_ = 0;
std::string CrossSite::fkey_;

TEST_F(CrossSite, WritesFromOtherSitesAreRefused) {
  std::vector<httplib::Headers> foreign = {
      {{"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      // Not sent by a page at all (the address bar, a bookmark).
      {{"Sec-Fetch-Site", "none"}},
      {{"Origin", "null"}},
      {{"Origin", self() + ".evil.example"}},
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
      {{"Origin", self()}, {"Sec-Fetch-Site", "cross-site"}},
  };
  int refused = 0;
  for (auto& w : writes()) {
    for (auto& h : foreign) {
      auto before = snapshot();
      auto r = send(w, h);
      ASSERT_TRUE(r) << label(w, h) << ": no answer";
      EXPECT_EQ(r->status, 403) << label(w, h) << ": " << r->body;
      EXPECT_TRUE(changed(before, snapshot()).empty()) << label(w, h);
      refused += r->status == 403;
    }
  }
  EXPECT_NE(server_->log().find("refused cross-site"), std::string::npos);
  std::printf("cross-site: %d writes refused\n", refused);
}

TEST_F(CrossSite, GetModalWithATableIsRefusedCrossSite) {
  // One snapshot covers both requests: the first would create a sheet, the second would add a join
  // to an existing one.
  auto before = snapshot();
  auto r = server_->get("/modal", {{"table_name", "test.customers"}},
                        {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  r = server_->get("/modal", {{"sheet_id", std::to_string(sheet_)}, {"fkey-0", fkey_}},
                   {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(changed(before, snapshot()).empty());
}

TEST_F(CrossSite, TheSameWritesFromThisSiteWork) {
  std::vector<httplib::Headers> own = {
      {{"Origin", self()}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self()}},
      {{"Sec-Fetch-Site", "same-origin"}},
      {},  // not a browser: no marks at all
  };
  for (auto& h : own) {
    // The list is built and sent once per header set, so later rounds meet the traces of earlier
    // ones: the second round deletes a sheet that the first has already deleted, and must still
    // get no error.
    for (auto& w : writes()) {
      if (w.method != "POST") continue;
      auto r = send(w, h);
      ASSERT_TRUE(r) << label(w, h) << ": no answer";
      // Checked apart from the status below, so that a wrong refusal is told from another failure.
      EXPECT_NE(r->status, 403) << label(w, h);
      EXPECT_TRUE(r->status < 400 || r->status == 501)
          << label(w, h) << ": " << r->status << " " << r->body;
    }
  }
}

TEST_F(CrossSite, ReadingStaysOpen) {
  std::string id = std::to_string(sheet_);
  // The paths overlap with writes(), but the fields make these reads: "/modal" with only a
  // sheet_id shows the dialog, while a table_name or a foreign key makes it write.
  for (auto& [path, fields] :
       std::vector<std::pair<std::string, Fields>>{{"/", {{"sheet_id", id}}},
                                                   {"/table", {{"sheet_id", id}}},
                                                   {"/modal", {{"sheet_id", id}}},
                                                   {"/new-row", {{"sheet_id", id}}},
                                                   {"/live-table", {{"sheet_id", id}}},
                                                   {"/live-trigger", {{"sheet_id", id}}},
                                                   {"/static/index.css", {}}}) {
    // Both foreign marks are sent together; 501 is accepted for a route that is not implemented.
    auto r = server_->get(path, fields,
                          {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}});
    EXPECT_TRUE(r.status == 200 || r.status == 501) << path << ": " << r.status;
  }
}

}  // namespace
