#include "server/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace dbsheet::server {

namespace {

// Under one TCP segment the saving cannot be seen; compressing costs more.
constexpr size_t kMinSize = 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  }
  return true;
}

bool startsWithLower(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsLower(s.substr(0, lower.size()), lower);
}

// The q-value of one "coding;q=0.5;..." element: 1 when absent; 0 when it
// cannot be read (a client that writes nonsense gets plain bytes).
double qValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string text(param.substr(2));
      char* end = nullptr;
      double q = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !(q >= 0 && q <= 1)) return 0;
      return q;
    }
  }
  return 1;
}

bool compressibleType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kTypes = {"text/html",        "text/css",
                                                             "text/javascript",  "text/plain",
                                                             "application/json", "image/svg+xml"};
  for (std::string_view t : kTypes) {
    if (startsWithLower(type, t) &&
        (type.size() == t.size() || type[t.size()] == ';' || type[t.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

}  // namespace

Encoding chooseEncoding(std::string_view acceptEncoding) {
  std::optional<double> gzipQ, brotliQ, zstdQ, anyQ;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    auto semi = element.find(';');
    std::string_view coding = trim(element.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : qValue(element.substr(semi + 1));
    if (equalsLower(coding, "gzip") || equalsLower(coding, "x-gzip")) {
      gzipQ = q;
    } else if (equalsLower(coding, "br")) {
      brotliQ = q;
    } else if (equalsLower(coding, "zstd")) {
      zstdQ = q;
    } else if (coding == "*") {
      anyQ = q;
    }
  }
  auto admitted = [&](const std::optional<double>& q) { return q ? *q : anyQ ? *anyQ : 0; };
  const double zs = admitted(zstdQ), br = admitted(brotliQ), gz = admitted(gzipQ);
  if (zs > 0 && zs >= br && zs >= gz) return Encoding::kZstd;
  if (br > 0 && br >= gz) return Encoding::kBrotli;
  if (gz > 0) return Encoding::kGzip;
  return Encoding::kIdentity;
}

std::optional<std::string> gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits, plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  const size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + 32;
  // The bound's room is left unfilled, as in zstd() below.
  std::string out;
  int rc = Z_STREAM_ERROR;
  out.resize_and_overwrite(bound, [&](char* buf, size_t room) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(room);
    // deflateBound leaves room for the whole stream, so one call finishes it.
    rc = deflate(&zs, Z_FINISH);
    return static_cast<size_t>(zs.total_out);
  });
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> brotli(std::string_view data, int quality) {
  const size_t bound = BrotliEncoderMaxCompressedSize(data.size());
  if (bound == 0) return std::nullopt;
  // The bound's room is left unfilled, as in zstd() below.
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(bound, [&](char* buf, size_t room) {
    size_t size = room;
    ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(buf));
    return ok ? size : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> zstd(std::string_view data, int level) {
  // A context per call: one kept per worker thread would hold its 0.6 MB of
  // tables (level 1) in each of the 64 workers.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx || ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level))) {
    return std::nullopt;
  }
  // Room for the worst case, left unfilled: for a grid only the twentieth
  // that zstd writes is touched. Zero-filling the whole bound touched all
  // 2.4 MB; when those were fresh pages, faulting them in cost several
  // times the compression itself (docs/PERFORMANCE.md).
  std::string out;
  size_t size = 0;
  out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* buf, size_t room) {
    size = ZSTD_compress2(ctx.get(), buf, room, data.data(), data.size());
    return ZSTD_isError(size) ? 0 : size;
  });
  if (ZSTD_isError(size)) return std::nullopt;
  return out;
}

void compressAnswer(const httplib::Request& raw, httplib::Response& res) {
  // Written while it is produced (the CSV export, an event stream): its body
  // is empty here and must reach the client as each piece is ready.
  if (res.content_provider_ || res.is_chunked_content_provider_) return;
  const std::string type = res.get_header_value("Content-Type");
  if (startsWithLower(type, "text/event-stream")) return;
  if (res.body.size() < kMinSize || res.has_header("Content-Encoding")) return;
  if (!compressibleType(type)) return;
  if (res.has_header("Content-Disposition")) return;
  res.set_header("Vary", "Accept-Encoding");
  // httplib cuts a ranged answer after this step; the ranges name bytes of
  // the plain file.
  if (!raw.ranges.empty() || res.status == 206) return;
  // The fastest useful settings: higher ones save a fifth more at several
  // times the cost (docs/PERFORMANCE.md). zstd's negative levels save a
  // tenth of a millisecond on a 2.4 MB grid and send a quarter more bytes.
  std::optional<std::string> packed;
  const char* name = nullptr;
  switch (chooseEncoding(raw.get_header_value(kAcceptEncoding))) {
    case Encoding::kIdentity:
      return;
    case Encoding::kZstd:
      packed = zstd(res.body, 1);
      name = "zstd";
      break;
    case Encoding::kBrotli:
      packed = brotli(res.body, 1);
      name = "br";
      break;
    case Encoding::kGzip:
      packed = gzip(res.body, 1);
      name = "gzip";
      break;
  }
  if (!packed || packed->size() >= res.body.size()) return;
  res.body = std::move(*packed);
  res.set_header("Content-Encoding", name);
}

}  // namespace dbsheet::server
