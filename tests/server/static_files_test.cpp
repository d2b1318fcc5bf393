// A static file's version, which a page puts in the file's URL: it must
// change whenever the file does, or a browser would keep running the old
// file under the new page.
#include "server/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dbsheet::server {
namespace {

TEST(StaticFiles, VersionChangesWithTheFile) {
  char dirTemplate[] = "/tmp/dbsheet-static-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  std::filesystem::create_directory(dir + "/sub");
  auto write = [&](const std::string& text) {
    std::ofstream(dir + "/sub/a.js", std::ios::binary | std::ios::trunc) << text;
  };
  auto stampAt = [&](time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/sub/a.js").c_str(), times, 0), 0);
  };

  write("one");
  stampAt(1700000000, 5);
  const std::string first = versionQuery(dir, "sub/a.js");
  EXPECT_TRUE(first.starts_with("?v=")) << first;
  EXPECT_EQ(versionQuery(dir, "sub/a.js"), first);

  write("two");  // the same size, a nanosecond later
  stampAt(1700000000, 6);
  const std::string second = versionQuery(dir, "sub/a.js");
  EXPECT_NE(second, first);
  write("three");
  stampAt(1700000000, 6);
  EXPECT_NE(versionQuery(dir, "sub/a.js"), second) << "a new size at the same time";

  for (const char* none : {"sub/b.js", "sub", "../a.js", "sub/../sub/a.js"}) {
    EXPECT_EQ(versionQuery(dir, none), "") << none;
  }
  std::filesystem::remove_all(dir);
}

// page.js is the page's other scripts joined: in their order, each closed so
// that one cannot run into the next, with a version that follows every part.
TEST(StaticFiles, PageScriptJoinsItsParts) {
  char dirTemplate[] = "/tmp/dbsheet-static-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  for (std::string_view part : kPageScriptParts) {
    // No final newline and no semicolon: a plain concatenation would call
    // the first part's value with the second.
    std::ofstream(dir + "/" + std::string(part)) << "f_" << part.substr(0, part.find('.')) << "()";
  }
  auto get = [&](const std::string& query) {
    httplib::Request req;
    httplib::Response res;
    if (!query.empty()) req.params.emplace("v", query.substr(3));
    serveStatic(dir, req, res, "page.js");
    return res;
  };

  const std::string version = versionQuery(dir, "page.js");
  ASSERT_TRUE(version.starts_with("?v=")) << version;
  auto res = get(version);
  EXPECT_EQ(res.status, -1) << "no status set: httplib answers 200";
  EXPECT_EQ(res.body,
            "/* live.js */\nf_live()\n;\n/* grid.js */\nf_grid()\n;\n/* keys.js */\nf_keys()\n;\n"
            "/* cells.js */\nf_cells()\n;\n/* values.js */\nf_values()\n;\n");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "max-age=31536000, immutable");
  EXPECT_EQ(get("?v=0").get_header_value("Cache-Control"), "no-cache");

  const timespec later[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/keys.js").c_str(), later, 0), 0);
  const std::string changed = versionQuery(dir, "page.js");
  EXPECT_NE(changed, version) << "one part changed";
  EXPECT_EQ(get(version).get_header_value("Cache-Control"), "no-cache") << "the old version";
  EXPECT_EQ(get(changed).get_header_value("Last-Modified"), "Fri, 15 Jan 2027 08:00:00 GMT")
      << "the latest of the parts";

  const char* root = std::getenv("DBSHEET_ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_NE(versionQuery(std::string(root) + "/static", "page.js"), "")
      << "a part of page.js is missing from static/";

  std::filesystem::remove(dir + "/cells.js");
  EXPECT_EQ(versionQuery(dir, "page.js"), "");
  EXPECT_EQ(get("").status, 404);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dbsheet::server
