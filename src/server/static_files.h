// Files under /static/: the page's scripts, styles, icons and help.
#pragma once

#include <httplib.h>

#include <array>
#include <string>
#include <string_view>

namespace dbsheet::server {

// The folder of the files under /static/, relative to the working directory.
inline constexpr const char* kStaticDir = "static";

// The page's own scripts after index.js, sent as the one file page.js (the
// parts in this order, each closed by a ";"): a fresh tab takes each script
// from the browser's cache with a round trip of its own before it runs the
// next, some 5-8 ms a file. The parts stay files of their own here.
inline constexpr std::string_view kPageScript = "page.js";
inline constexpr std::array<std::string_view, 5> kPageScriptParts = {
    "live.js", "grid.js", "keys.js", "cells.js", "values.js"};

// Answers the file `rest` (the path after "/static/") from `dir`: a plain
// relative path only (no "..", no NUL), a folder as its index.html, 404
// otherwise; Last-Modified and If-Modified-Since as HTTP has them, and
// ranges served by httplib. A request whose "v" is the file's version now
// (versionQuery) may be kept a year without asking again; any other is
// answered "Cache-Control: no-cache" (a browser asks again before each use).
// page.js, when no such file is there, is kPageScriptParts joined, its
// version and Last-Modified those of its parts together.
void serveStatic(const std::string& dir, const httplib::Request& raw, httplib::Response& res,
                 const std::string& rest);

// What a page adds to the URL of the file `rest` under `dir` so that a
// browser may keep it: "?v=" and the file's version (its modification time
// and size), empty when there is no such file. A changed file has a new
// URL, so a page never runs a script older than the server that wrote it.
// page.js has a version that changes whenever one of its parts does.
std::string versionQuery(const std::string& dir, std::string_view rest);

}  // namespace dbsheet::server
