#include "server/intake.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "server/compress.h"
#include "server/connections.h"

namespace dbsheet::server {

namespace {

// Set by the pre-routing step in place of Content-Encoding, so that httplib
// does not inflate the body; holds the encoding the client declared.
constexpr const char* kRefusedEncoding = "X-Dbsheet-Refused-Content-Encoding";

// Set by the pre-routing step in place of a form body's Content-Type, so
// that httplib keeps the body for the dispatcher to parse instead of
// parsing it itself (which it refuses past 8 KB: one long cell value).
constexpr const char* kFormContentType = "X-Dbsheet-Form-Content-Type";

// Header values such as media types and encodings ignore letter case.
std::string lowercase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool urlEncodedForm(const std::string& type) {
  return lowercase(type).starts_with("application/x-www-form-urlencoded");
}

bool contentEncoded(const httplib::Request& raw) {
  std::string encoding = lowercase(raw.get_header_value("Content-Encoding"));
  return !encoding.empty() && encoding != "identity";
}

}  // namespace

// Runs after the headers are read and before the body is. httplib reads a
// body into memory whole before any handler runs, and only a declared
// length is checked against the limit: a compressed body is inflated on
// the way (a few hundred KB of gzip make gigabytes), a chunked one is taken
// to its end, and a POST without a length is read until the client closes.
// So: a compressed body is read as it came, within the limit, and refused
// by the dispatcher; a chunked one is made to look larger than the limit,
// so that httplib reads the rest of the connection without keeping it and
// answers 413; a request without a length has no body, as HTTP says. A
// form body is kept whole for the dispatcher (httplib parses one itself
// only up to 8 KB).
// httplib also compresses answers for clients that accept it, with brotli
// at its slowest setting when offered (browsers do): seconds for one grid
// of a thousand rows. So it never sees Accept-Encoding; the dispatcher
// compresses with a cheap codec and level (compress.h).
void prepareRequest(httplib::Request& req) {
  req.headers.erase(kRefusedEncoding);
  req.headers.erase(kFormContentType);
  req.headers.erase(kAcceptEncoding);
  if (req.has_header("Accept-Encoding")) {
    std::string accepted = req.get_header_value("Accept-Encoding");
    req.headers.erase("Accept-Encoding");
    req.headers.emplace(kAcceptEncoding, accepted);
  }
  if (std::string type = req.get_header_value("Content-Type"); urlEncodedForm(type)) {
    req.headers.erase("Content-Type");
    req.headers.emplace(kFormContentType, type);
  }
  if (contentEncoded(req)) {
    std::string encoding = req.get_header_value("Content-Encoding");
    req.headers.erase("Content-Encoding");
    req.headers.emplace(kRefusedEncoding, encoding);
  }
  if (req.has_header("Transfer-Encoding")) {
    req.headers.erase("Transfer-Encoding");
    req.headers.erase("Content-Length");
    req.headers.emplace("Content-Length", std::to_string(std::numeric_limits<int64_t>::max()));
  } else if (!req.has_header("Content-Length")) {
    req.headers.emplace("Content-Length", "0");
  }
  // The body is given time by its length (connections.h); one that never
  // ends, or trickles, is cut when that is up.
  const std::string length = req.get_header_value("Content-Length");
  uint64_t declared = 0;
  std::from_chars(length.data(), length.data() + length.size(), declared);
  expectBody(declared);
  // Only files are served in parts: a rendered answer always goes out
  // whole (httplib would cut it to the range yet call it complete).
  if (!req.path.starts_with("/static/")) {
    req.ranges.clear();
    req.headers.erase("Range");
  }
}

bool refusedEncoding(const httplib::Request& raw) {
  return raw.has_header(kRefusedEncoding) && !raw.body.empty();
}

Request makeRequest(const httplib::Request& raw) {
  Request req;
  req.raw = &raw;
  req.method = raw.method;
  req.path = raw.path;
  std::string_view query;
  auto q = raw.target.find('?');
  if (q != std::string::npos) query = std::string_view(raw.target).substr(q + 1);
  std::vector<std::pair<std::string, std::string>> body;
  bool bodyMethod = raw.method == "POST" || raw.method == "PUT" || raw.method == "PATCH";
  if (bodyMethod) {
    std::string type = raw.has_header(kFormContentType) ? raw.get_header_value(kFormContentType)
                                                        : raw.get_header_value("Content-Type");
    if (urlEncodedForm(type)) {
      body = parseURLEncoded(raw.body);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      for (auto& [name, file] : raw.files) {
        if (file.filename.empty()) {
          body.emplace_back(name, file.content);
        } else {
          req.files.emplace_back(name, file.content);
        }
      }
    }
  }
  req.form = Form::fromQueryAndBody(query, std::move(body));
  return req;
}

bool validText(std::string_view s) {
  while (!s.empty()) {
    if (s.front() == '\0') return false;
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
    } else if (!unicode::decodeUtf8(s)) {
      return false;
    }
  }
  return true;
}

std::string clientAddress(const httplib::Request& raw) {
  std::string addr = raw.remote_addr;
  if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string::npos) addr.erase(0, 7);
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(raw.remote_port);
}

}  // namespace dbsheet::server
