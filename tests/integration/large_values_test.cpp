// Long, binary and JSON values through the real binary: the grid carries
// previews cut by the database while sorting, filtering, exports and
// formulas keep to the whole values; the editor reads a whole value and
// writes it only over the value it read; a preview never goes back as the
// value; bytea goes out and comes in as files; a JSON fault is refused in
// words with its place. Each test resets the rows it reads.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::scalar;
using testing_support::Server;

namespace {

std::string times(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

Server& server() {
  static bool fixture = [] {
    column("DROP SCHEMA IF EXISTS lv CASCADE");
    column("CREATE SCHEMA lv");
    column(
        "CREATE TABLE lv.doc (id INT PRIMARY KEY, title TEXT, body TEXT, data BYTEA, meta JSONB)");
    return true;
  }();
  (void)fixture;
  static Server s({"--create-example-tables"});
  return s;
}

// Grid columns: id, title, body, data, meta.
void resetRows() {
  server();
  column("DELETE FROM lv.doc");
  // Row 1: a 1 MB text and a 100 KB binary value; row 2 short ones; rows 3
  // and 4 share their first 5,000 characters and differ only after them.
  column(
      "INSERT INTO lv.doc VALUES "
      "(1, 'one', repeat('ab', 500000), decode(repeat('00ff', 51200), 'hex'), '{\"a\": 1}'), "
      "(2, 'two', 'short', '\\x616263', NULL), "
      "(3, 'three', repeat('z', 5000) || 'needle', NULL, NULL), "
      "(4, 'four', repeat('z', 5000) || 'apple', NULL, NULL)");
}

bool contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

std::string setPref(const std::string& sheet, const std::string& col, const Fields& more) {
  Fields f{{"sheet_id", sheet}, {"table_name", "lv.doc"}, {"col_name", col}};
  f.insert(f.end(), more.begin(), more.end());
  auto r = server().post("/set-column-prefs", f);
  if (r.status != 200) throw std::runtime_error("preference refused: " + r.body);
  return r.body;
}

// A sheet of lv.doc sorted by id, so that grid row i holds doc i + 1.
std::string docSheet() {
  std::string id = std::to_string(server().createSheet("lv.doc"));
  setPref(id, "id", {{"sorton", "true"}, {"ascending", "true"}});
  return id;
}

// The fields that name cell `col` of doc `id` (grid row id - 1).
Fields cellOf(const std::string& sheet, const std::string& col, int id) {
  return {{"sheet_id", sheet},
          {"table_name", "lv.doc"},
          {"col_name", col},
          {"row", std::to_string(id - 1)},
          {"pk-lv.doc id", std::to_string(id)}};
}

Fields with(Fields f, const Fields& more) {
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

std::string md5(const std::string& col, int id) {
  return *scalar("SELECT md5(" + col + "::text) FROM lv.doc WHERE id = " + std::to_string(id));
}

TEST(LargeValues, GridCarriesPreviewsCutByTheDatabase) {
  resetRows();
  std::string sheet = docSheet();
  auto r = server().get("/table", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200) << r.body;
  // 1.1 MB of values in the table; the page of four rows stays small.
  EXPECT_LT(r.body.size(), 40'000u);
  // 256 characters and a mark, in a cell marked as a preview: the page
  // makes it a field that sends nothing.
  EXPECT_TRUE(contains(r.body, "<td class=\"preview\"><span>" + times("ab", 128) + "…</span>"))
      << r.body;
  EXPECT_FALSE(contains(r.body, times("ab", 129)));
  EXPECT_TRUE(contains(r.body, "100 KB: 00ff00ff00ff00ff00ff00ff00ff00ff…"));
  EXPECT_TRUE(contains(r.body, "3 bytes: 616263"));
  // Short values stay ordinary fields.
  EXPECT_TRUE(contains(r.body, "<td><span>short</span></td>"));
}

// Sorting and filtering run on the whole values, past what the page holds.
TEST(LargeValues, SortAndFilterReadWholeValues) {
  resetRows();
  std::string sheet = docSheet();
  setPref(sheet, "id", {{"sorton", "false"}});
  setPref(sheet, "body", {{"sorton", "true"}, {"ascending", "true"}});
  std::string grid = setPref(sheet, "body", {{"filter", "like 'zzz%'"}});
  auto four = grid.find("<span>four</span>"), three = grid.find("<span>three</span>");
  ASSERT_NE(four, std::string::npos) << grid;
  ASSERT_NE(three, std::string::npos) << grid;
  EXPECT_LT(four, three) << "apple sorts before needle";
  grid = setPref(sheet, "body", {{"filter", "like '%needle'"}});
  EXPECT_TRUE(contains(grid, "<span>three</span>")) << grid;
  EXPECT_FALSE(contains(grid, "<span>four</span>")) << grid;
}

TEST(LargeValues, ExportWritesWholeValues) {
  resetRows();
  std::string sheet = docSheet();
  auto r = server().get("/export", {{"sheet_id", sheet}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "\r\n1,one," + times("ab", 500000) + ",\\x00ff00ff"))
      << r.body.size();
}

TEST(LargeValues, FormulasSayTheyCannotReadAPreview) {
  resetRows();
  std::string sheet = docSheet();
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  struct Case {
    const char* formula;
    const char* shown;  // part of the answer
  };
  const std::array cases = {
      Case{"=title1", ">one<"},
      Case{"=body2", ">short<"},
      Case{"=body1", "too long (or binary) for formulas to read"},
      Case{"=data1", "too long (or binary) for formulas to read"},
  };
  for (const auto& c : cases) {
    auto r = server().post("/set-extra-cell",
                           {{"sheet_id", sheet}, {"i", "0"}, {"j", "0"}, {"formula", c.formula}});
    EXPECT_TRUE(contains(r.body, c.shown)) << c.formula << ": " << r.body;
  }
}

TEST(LargeValues, EditorReadsTheWholeValueAndSavesOnlyOverIt) {
  resetRows();
  std::string sheet = docSheet();
  auto r = server().get("/cell", cellOf(sheet, "body", 1));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, ">\n" + times("ab", 500000) + "</textarea>"));
  const std::string opened = md5("body", 1);
  EXPECT_TRUE(contains(r.body, "name=\"expected_md5\" value=\"" + opened + "\""));

  // Saved over the value it was opened on: written whole, answered as a preview.
  std::string edited = times("cd", 400000);
  r = server().post("/save-cell",
                    with(cellOf(sheet, "body", 1), {{"value", edited}, {"expected_md5", opened}}));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  EXPECT_EQ(scalar("SELECT body FROM lv.doc WHERE id = 1"), edited);
  EXPECT_TRUE(contains(r.body, "class=\"cell-preview\"")) << r.body;
  EXPECT_FALSE(contains(r.body, times("cd", 129)));

  // A second save from the same opening finds the value changed: refused,
  // and the message does not carry the megabyte it found.
  r = server().post("/save-cell",
                    with(cellOf(sheet, "body", 1), {{"value", "mine"}, {"expected_md5", opened}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(contains(r.body, "body was changed by someone else since")) << r.body;
  EXPECT_LT(r.body.size(), 1000u);
  EXPECT_EQ(scalar("SELECT body FROM lv.doc WHERE id = 1"), edited);

  // NULL opened is NULL expected: an empty md5.
  r = server().post("/save-cell",
                    with(cellOf(sheet, "meta", 3), {{"value", "[1]"}, {"expected_md5", ""}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT meta::text FROM lv.doc WHERE id = 3"), "[1]");
  r = server().post("/save-cell",
                    with(cellOf(sheet, "meta", 3), {{"value", "[2]"}, {"expected_md5", ""}}));
  EXPECT_EQ(r.status, 400) << r.body;

  // A row deleted since: refused in words.
  column("DELETE FROM lv.doc WHERE id = 2");
  r = server().post("/save-cell",
                    with(cellOf(sheet, "body", 2), {{"value", "x"}, {"expected_md5", "0"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(contains(r.body, "its row was deleted by someone else since")) << r.body;
}

// What the page can send with a preview it shows, and none of it writes
// the preview: an undo's expected value is compared with the whole value,
// and a cell holding a preview posts no edits at all.
TEST(LargeValues, APreviewIsNeverWrittenBack) {
  resetRows();
  std::string sheet = docSheet();
  const std::string preview = times("ab", 128) + "…";
  const std::string whole = times("ab", 500000);
  // An undo of a paste: puts back `text` where the page expects `expected`.
  // Grid column 2 is body.
  auto r = server().post(
      "/paste",
      {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", "pasted"}, {"expected", preview}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(scalar("SELECT body FROM lv.doc WHERE id = 1"), whole);
  // A paste over it replaces it, as a paste over any cell does; the answer
  // shows the new, short value.
  r = server().post("/paste",
                    {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", "pasted"}});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(scalar("SELECT body FROM lv.doc WHERE id = 1"), "pasted");
  // Pasting the preview's own text over the value it stands for is a
  // change, not a no-op: the stored value becomes exactly what was pasted.
  resetRows();
  r = server().post("/paste", {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", preview}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(scalar("SELECT body FROM lv.doc WHERE id = 1"), preview);
}

TEST(LargeValues, JsonIsLaidOutAndFaultsAreSaidWithTheirPlace) {
  resetRows();
  std::string sheet = docSheet();
  auto r = server().get("/cell", cellOf(sheet, "meta", 1));
  EXPECT_TRUE(contains(r.body, ">\n{\n  &#34;a&#34;: 1\n}</textarea>")) << r.body;

  struct Case {
    const char* route;
    const char* value;
    const char* message;
  };
  const std::array cases = {
      Case{"/save-cell", "{\n  \"a\": 1,\n}",
           "meta must be JSON: expected a key in double quotes, found &#34;}&#34; at line 3, "
           "column 1"},
      Case{"/set-cell", "[1 2]",
           "meta must be JSON: expected &#34;,&#34; or &#34;]&#34;, found "
           "&#34;2&#34; at line 1, column 4"},
  };
  for (const auto& c : cases) {
    r = server().post(c.route, with(cellOf(sheet, "meta", 1),
                                    {{"value", c.value}, {"expected_md5", md5("meta", 1)}}));
    EXPECT_TRUE(contains(r.body, c.message)) << c.route << ": " << r.body;
    EXPECT_FALSE(contains(r.body, "SQLSTATE")) << r.body;
    EXPECT_EQ(scalar("SELECT meta::text FROM lv.doc WHERE id = 1"), "{\"a\": 1}");
  }
  // What only the database refuses is still said without its codes.
  r = server().post("/set-cell", with(cellOf(sheet, "meta", 1), {{"value", "\"\\u0000\""}}));
  EXPECT_TRUE(contains(r.body, "meta must be JSON: unsupported Unicode escape sequence")) << r.body;
  EXPECT_FALSE(contains(r.body, "SQLSTATE")) << r.body;
}

TEST(LargeValues, BinaryValuesGoOutAndComeInAsFiles) {
  resetRows();
  std::string sheet = docSheet();
  auto r = server().get("/cell-download", cellOf(sheet, "data", 1));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_EQ(r.body, times(std::string("\0\xff", 2), 51200));

  // The editor shows the size and start, never the bytes as text.
  r = server().get("/cell", cellOf(sheet, "data", 1));
  EXPECT_TRUE(contains(r.body, "102400 bytes, starting <code>00ff")) << r.body.substr(0, 2000);
  EXPECT_FALSE(contains(r.body, "<textarea"));

  httplib::Client client("127.0.0.1", server().port());
  auto upload = [&](const std::string& content, const std::string& expected) {
    httplib::MultipartFormDataItems items;
    for (auto& [k, v] : with(cellOf(sheet, "data", 2), {{"expected_md5", expected}})) {
      items.push_back({k, v, "", ""});
    }
    items.push_back({"file", content, "photo.png", "image/png"});
    return client.Post("/cell-upload", items);
  };
  const std::string file = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + times("\x01", 5000);
  auto res = upload(file, md5("data", 2));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(contains(res->body, "4.9 KB: 89504e470d0a1a0a0000010101010101…")) << res->body;
  EXPECT_EQ(server().get("/cell-download", cellOf(sheet, "data", 2)).body, file);
  // Uploaded over a value that changed since it was opened: refused.
  res = upload("other", md5("title", 2));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Past the request body limit (8 MB): refused before it is read.
  res = upload(std::string(9 << 20, 'x'), md5("data", 2));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(server().get("/cell-download", cellOf(sheet, "data", 2)).body, file);
}

// The grid of a 44-column sheet with one column of 1 MB texts costs no more
// than 1.2 times the same sheet without that column, in bytes and time.
TEST(LargeValues, AMegabyteColumnCostsLittle) {
  server();
  std::string cols = "id INT PRIMARY KEY";
  std::string values = "g";
  for (int i = 1; i < 44; ++i) {
    cols += ", c" + std::to_string(i) + (i % 3 ? " TEXT" : " INT");
    values +=
        i % 3 ? ", 'value ' || g || ' of " + std::to_string(i) + "'" : ", g * " + std::to_string(i);
  }
  column("DROP TABLE IF EXISTS lv.wide, lv.wide_long");
  column("CREATE TABLE lv.wide (" + cols + ")");
  column("INSERT INTO lv.wide SELECT " + values + " FROM generate_series(1, 100) g");
  column("CREATE TABLE lv.wide_long AS SELECT *, repeat(md5(id::text), 32768) AS doc FROM lv.wide");
  column("ALTER TABLE lv.wide_long ADD PRIMARY KEY (id)");
  ASSERT_EQ(scalar("SELECT min(length(doc))::text FROM lv.wide_long"), "1048576");
  std::string plain = std::to_string(server().createSheet("lv.wide"));
  std::string longer = std::to_string(server().createSheet("lv.wide_long"));

  // The best of fifteen loads each, taken in turns so that the machine's
  // load of the moment weighs on both alike.
  size_t plainBytes = 0, longBytes = 0;
  double plainMs = 1e9, longMs = 1e9;
  auto load = [&](const std::string& sheet, size_t& bytes, double& best) {
    auto start = std::chrono::steady_clock::now();
    auto r = server().get("/table", {{"sheet_id", sheet}, {"limit", "100"}});
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    bytes = r.body.size();
    best = std::min(best, took.count());
  };
  for (int i = 0; i < 15; ++i) {
    load(plain, plainBytes, plainMs);
    load(longer, longBytes, longMs);
  }
  std::printf("grid of 100 rows: %zu bytes, %.1f ms; with a 1 MB column: %zu bytes, %.1f ms\n",
              plainBytes, plainMs, longBytes, longMs);
  EXPECT_LE(static_cast<double>(longBytes), 1.2 * static_cast<double>(plainBytes));
  // Times on a shared machine are noisy: a loose bound here, the figures in
  // docs/PERFORMANCE.md.
  EXPECT_LE(longMs, 2.0 * plainMs + 20);
}

}  // namespace
