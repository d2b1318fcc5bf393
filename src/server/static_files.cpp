#include "server/static_files.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dbsheet::server {

namespace {

const char* contentType(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void serveStatic(const std::string& dir, const httplib::Request& raw, httplib::Response& res,
                 const std::string& rest) {
  // Only plain relative paths below the static folder: no "..", no NUL.
  bool ok = rest.find('\0') == std::string::npos;
  std::stringstream parts(rest);
  std::string part;
  while (ok && std::getline(parts, part, '/')) {
    if (part == "..") ok = false;
  }
  std::string path = dir + "/" + rest;
  struct stat st {};
  if (ok && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path += (path.back() == '/' ? "" : "/");
    path += "index.html";
  }
  if (!ok || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  char stamp[64];
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.set_header("Last-Modified", stamp);
  // Asked again on every use (a 304 when unchanged): the page's scripts must
  // be those of the server that renders its markup. Without it a browser
  // keeps a file it has for a tenth of the file's age without asking, so
  // after an upgrade it could run last month's scripts on this month's grid.
  res.set_header("Cache-Control", "no-cache");
  if (raw.get_header_value("If-Modified-Since") == stamp) {
    res.status = 304;
    return;
  }
  // One read of the size stat reported (a byte-wise copy through stream
  // iterators took milliseconds per 100 KB); a file that changed size in the
  // meantime is read to its end, whatever that is now.
  std::ifstream in(path, std::ios::binary);
  std::string body(static_cast<size_t>(st.st_size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  if (in) body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // No status: httplib makes it 200, or 206 for the parts a Range asks for.
  res.set_content(std::move(body), contentType(path));
}

}  // namespace dbsheet::server
