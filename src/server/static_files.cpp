#include "server/static_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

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

// The file's version: its modification time (ns) and size, in hex.
std::string versionOf(const struct stat& st) {
  const auto ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  return fmt::format("{:x}-{:x}", ns, static_cast<unsigned long long>(st.st_size));
}

// Only plain relative paths below the static folder: no "..", no NUL.
bool plainPath(std::string_view rest) {
  if (rest.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0; at <= rest.size();) {
    size_t slash = rest.find('/', at);
    if (slash == std::string_view::npos) slash = rest.size();
    if (rest.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

// The file at `path`, read whole: one read of the size stat reported (a
// byte-wise copy through stream iterators took milliseconds per 100 KB); a
// file that changed size in the meantime is read to its end, whatever that
// is now.
std::string readFile(const std::string& path, off_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string body(static_cast<size_t>(size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  if (in) body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return body;
}

// The parts of the joined page script as they are on disk: each one's
// status, the latest modification among them and a version that changes
// whenever any part does. Empty when a part is missing.
struct Joined {
  std::vector<struct stat> parts;
  time_t modified = 0;
  std::string version;
};

std::optional<Joined> statJoined(const std::string& dir) {
  Joined joined;
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the parts' versions
  for (std::string_view part : kPageScriptParts) {
    struct stat st {};
    const std::string path = dir + "/" + std::string(part);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    for (char c : versionOf(st) + ",") {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    joined.modified = std::max(joined.modified, st.st_mtime);
    joined.parts.push_back(st);
  }
  joined.version = fmt::format("{:x}", hash);
  return joined;
}

bool isJoined(const std::string& dir, std::string_view rest) {
  struct stat st {};
  return rest == kPageScript && stat((dir + "/" + std::string(rest)).c_str(), &st) != 0;
}

// Last-Modified and Cache-Control for a file of this modification time and
// version; true when the browser's copy is current (answered 304).
bool answeredFromCache(const httplib::Request& raw, httplib::Response& res, time_t modified,
                       const std::string& version) {
  char stamp[64];
  std::tm tm{};
  gmtime_r(&modified, &tm);
  std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.set_header("Last-Modified", stamp);
  // The page's scripts must be those of the server that renders its markup.
  // A URL naming the file's present version may be kept: a new version has
  // a new URL. Any other is asked again on every use (a 304 when
  // unchanged); without that a browser keeps a file for a tenth of its age
  // without asking, so after an upgrade it could run last month's scripts
  // on this month's grid.
  const std::string asked = raw.get_param_value("v");
  res.set_header("Cache-Control",
                 !asked.empty() && asked == version ? "max-age=31536000, immutable" : "no-cache");
  if (raw.get_header_value("If-Modified-Since") != stamp) return false;
  res.status = 304;
  return true;
}

}  // namespace

std::string versionQuery(const std::string& dir, std::string_view rest) {
  if (isJoined(dir, rest)) {
    auto joined = statJoined(dir);
    return joined ? "?v=" + joined->version : std::string();
  }
  struct stat st {};
  const std::string path = dir + "/" + std::string(rest);
  if (!plainPath(rest) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return "?v=" + versionOf(st);
}

void serveStatic(const std::string& dir, const httplib::Request& raw, httplib::Response& res,
                 const std::string& rest) {
  auto notFound = [&] {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  if (isJoined(dir, rest)) {
    auto joined = statJoined(dir);
    if (!joined) return notFound();
    if (answeredFromCache(raw, res, joined->modified, joined->version)) return;
    std::string body;
    for (size_t i = 0; i < kPageScriptParts.size(); ++i) {
      const std::string name(kPageScriptParts[i]);
      body += fmt::format("/* {} */\n", name);
      body += readFile(dir + "/" + name, joined->parts[i].st_size);
      body += "\n;\n";
    }
    return res.set_content(std::move(body), contentType(rest));
  }
  const bool ok = plainPath(rest);
  std::string path = dir + "/" + rest;
  struct stat st {};
  if (ok && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path += (path.back() == '/' ? "" : "/");
    path += "index.html";
  }
  if (!ok || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  if (answeredFromCache(raw, res, st.st_mtime, versionOf(st))) return;
  // No status: httplib makes it 200, or 206 for the parts a Range asks for.
  res.set_content(readFile(path, st.st_size), contentType(path));
}

}  // namespace dbsheet::server
