// Files under /static/: the page's scripts, styles, icons and help.
#pragma once

#include <httplib.h>

#include <string>

namespace dbsheet::server {

// Answers the file `rest` (the path after "/static/") from `dir`: a plain
// relative path only (no "..", no NUL), a folder as its index.html, 404
// otherwise; Last-Modified and If-Modified-Since as HTTP has them, with
// "Cache-Control: no-cache" (a browser asks again before each use), and
// ranges served by httplib.
void serveStatic(const std::string& dir, const httplib::Request& raw, httplib::Response& res,
                 const std::string& rest);

}  // namespace dbsheet::server
