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

}  // namespace
}  // namespace dbsheet::server
