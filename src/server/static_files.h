// Files under /static/: the page's scripts, styles, icons and help.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace dbsheet::server {

// The folder of the files under /static/, relative to the working directory.
inline constexpr const char* kStaticDir = "static";

// Answers the file `rest` (the path after "/static/") from `dir`: a plain
// relative path only (no "..", no NUL), a folder as its index.html, 404
// otherwise; Last-Modified and If-Modified-Since as HTTP has them, and
// ranges served by httplib. A request whose "v" is the file's version now
// (versionQuery) may be kept a year without asking again; any other is
// answered "Cache-Control: no-cache" (a browser asks again before each use).
void serveStatic(const std::string& dir, const httplib::Request& raw, httplib::Response& res,
                 const std::string& rest);

// What a page adds to the URL of the file `rest` under `dir` so that a
// browser may keep it: "?v=" and the file's version (its modification time
// and size), empty when there is no such file. A changed file has a new
// URL, so a page never runs a script older than the server that wrote it.
std::string versionQuery(const std::string& dir, std::string_view rest);

}  // namespace dbsheet::server
