// Compressed answers: which coding a client gets, that the bytes decompress
// to the plain answer, and the answers that must go out as they are (small,
// ranged, streamed, downloads).
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "server/compress.h"
#include "support/harness.h"

using dbsheet::server::chooseEncoding;
using dbsheet::server::compressAnswer;
using dbsheet::server::Encoding;
using dbsheet::server::kAcceptEncoding;
using dbsheet::server::zstd;
using testing_support::Server;

namespace {

Server& server() {
  static Server s;
  return s;
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  std::array<char, 65536> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

std::string unbrotli(const std::string& in) {
  // Room for a grid, or for a run of one letter shrunk to a few bytes.
  std::string out(std::max<size_t>(in.size() * 64, size_t{1} << 22), '\0');
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Decodes as a browser does: streaming, refusing windows over 8 MB (2^23), as
// RFC 9659 lets a client of "Content-Encoding: zstd" do.
std::string unzstd(const std::string& in) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 23)));
  std::string out;
  std::array<char, 65536> buf;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t rc = 1;
  while (rc != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << ZSTD_getErrorName(rc);
      break;
    }
    out.append(buf.data(), output.pos);
    if (input.pos == input.size && output.pos == 0 && rc != 0) {
      ADD_FAILURE() << "truncated zstd frame";
      break;
    }
  }
  return out;
}

std::string decode(const std::string& coding, const std::string& body) {
  if (coding == "gzip") return gunzip(body);
  if (coding == "br") return unbrotli(body);
  if (coding == "zstd") return unzstd(body);
  return body;
}

// An answer as it came over the wire: httplib's client left to decompress
// nothing and to ask for nothing it was not told to.
httplib::Result rawGet(const std::string& target, const httplib::Headers& headers) {
  httplib::Client c("127.0.0.1", server().port());
  c.set_decompress(false);
  c.set_read_timeout(60, 0);
  return c.Get(target.c_str(), headers);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Compression, ChoosesTheCodingTheClientAccepts) {
  struct Case {
    const char* accept;
    Encoding want;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", Encoding::kZstd},  // what Chromium and curl send
      {"gzip, deflate, br", Encoding::kBrotli},
      {"gzip, deflate", Encoding::kGzip},
      {"br", Encoding::kBrotli},
      {"zstd", Encoding::kZstd},
      {"ZStd;Q=0.5, gzip;q=0.5, br;q=0.5", Encoding::kZstd},
      {"zstd;q=0.4, br;q=0.5", Encoding::kBrotli},
      {"zstd;q=0.4, gzip;q=0.5", Encoding::kGzip},
      {"zstd;q=0, br, gzip", Encoding::kBrotli},
      {"GZip", Encoding::kGzip},
      {"x-gzip", Encoding::kGzip},
      {"gzip;q=0.5, br;q=0.4", Encoding::kGzip},
      {"gzip;q=0.5, br;Q=0.5", Encoding::kBrotli},
      {"br;q=0, gzip", Encoding::kGzip},
      {"*", Encoding::kZstd},
      {"*;q=0.3, zstd;q=0", Encoding::kBrotli},
      {"*;q=0.3, zstd;q=0, br;q=0", Encoding::kGzip},
      {" gzip ; q=1 ", Encoding::kGzip},
      {"", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      {"deflate", Encoding::kIdentity},
      {"gzip;q=0", Encoding::kIdentity},
      {"*;q=0", Encoding::kIdentity},
      {"gzip;q=abc", Encoding::kIdentity},
      {"gzip;q=2", Encoding::kIdentity},
      {"gzipped, brotli", Encoding::kIdentity},
      {"zstd;q=0", Encoding::kIdentity},
      {"zstandard, x-zstd", Encoding::kIdentity},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseEncoding(c.accept), c.want) << '"' << c.accept << '"';
}

// A grid answer is compressed in the coding asked for, decompresses to the
// very bytes of the plain answer, and says that it varies with the request.
TEST(Compression, GridAnswerDecompressesToThePlainBytes) {
  const std::string target =
      "/table?sheet_id=" + std::to_string(server().createSheet("test.orders")) + "&limit=1000";
  auto plain = rawGet(target, {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  ASSERT_GT(plain->body.size(), 2000u);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");

  struct Case {
    const char* accept;
    const char* coding;  // "" for none
  };
  const Case cases[] = {
      {"gzip", "gzip"},
      {"gzip, deflate, br", "br"},
      {"gzip, deflate, br, zstd", "zstd"},  // Chromium, curl --compressed
      {"identity", ""},
      {"gzip;q=0, br;q=0, zstd;q=0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto r = rawGet(target, {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.coding);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    if (*c.coding) {
      EXPECT_LT(r->body.size(), plain->body.size() / 4);
    }
    EXPECT_EQ(decode(c.coding, r->body), plain->body);

    // A HEAD announces what the GET sends, without sending it.
    httplib::Client head("127.0.0.1", server().port());
    auto h = head.Head(target.c_str(), {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->get_header_value("Content-Encoding"), c.coding);
    EXPECT_EQ(h->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(h->body.empty());
  }
}

// zstd's frame says how much history the decoder must keep; browsers refuse
// more than 8 MB (unzstd does too). The level the server uses must stay under
// that for pages of any size (a grid of 10,000 rows is 24 MB).
TEST(Compression, ZstdFramesFitABrowsersWindow) {
  std::string big;
  for (uint64_t i = 0; big.size() < (size_t{24} << 20); ++i) {
    big += "<tr><td class=\"cell\">" + std::to_string(i * 7919 % 100003) + "</td></tr>";
  }
  for (size_t size : {size_t{1500}, size_t{1} << 20, big.size()}) {
    SCOPED_TRACE(size);
    const std::string text = big.substr(0, size);
    auto packed = zstd(text, 1);
    ASSERT_TRUE(packed);
    EXPECT_EQ(unzstd(*packed), text);
  }
}

// Answers that go out as they are although the client accepts gzip.
TEST(Compression, SmallAndRangedAnswersStayPlain) {
  // Under a kilobyte: an error message.
  auto small = rawGet("/table", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);
  EXPECT_FALSE(small->has_header("Content-Encoding"));
  EXPECT_EQ(small->body, "<span class=\"has-text-danger\">missing sheet_id</span>");

  // A range names bytes of the file itself.
  const char* root = std::getenv("DBSHEET_ROOT");
  ASSERT_NE(root, nullptr);
  const std::string css = readFile(std::string(root) + "/static/index.css");
  ASSERT_GT(css.size(), 1000u);
  auto part = rawGet("/static/index.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_FALSE(part->has_header("Content-Encoding"));
  EXPECT_EQ(part->body, css.substr(10, 90));

  // Not modified: no body to compress.
  auto whole0 = rawGet("/static/index.css", {});
  ASSERT_TRUE(whole0);
  auto unchanged = rawGet("/static/index.css",
                          {{"Accept-Encoding", "zstd, gzip"},
                           {"If-Modified-Since", whole0->get_header_value("Last-Modified")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  // A browser asks before each use, so an upgraded server's scripts are the
  // ones its pages run.
  EXPECT_EQ(whole0->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(unchanged->get_header_value("Cache-Control"), "no-cache");
  EXPECT_FALSE(unchanged->has_header("Content-Encoding"));
  EXPECT_TRUE(unchanged->body.empty());

  // The whole file is compressed.
  auto whole = rawGet("/static/index.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(whole->body), css);
}

// The step itself, on answers no route makes yet: streamed answers (a
// content provider, whose body is empty when the step runs; an event
// stream), a CSV, a download, a type that is already compressed.
TEST(Compression, StreamedCsvDownloadAndBinaryAnswersAreLeftAlone) {
  httplib::Request req;
  req.headers.emplace(kAcceptEncoding, "gzip, br");
  const std::string text(4096, 'a');

  // Streams pass through exactly as they are: no coding, no Vary, nothing
  // buffered.
  auto provider = [](size_t, httplib::DataSink& sink) {
    sink.done();
    return true;
  };
  httplib::Response chunked, sized, events;
  chunked.set_chunked_content_provider("text/html", provider);
  sized.set_content_provider(text.size(), "text/html",
                             [](size_t, size_t, httplib::DataSink&) { return true; });
  events.set_content(text, "text/event-stream");
  for (httplib::Response* res : {&chunked, &sized, &events}) {
    const auto headers = res->headers;
    const std::string body = res->body;
    compressAnswer(req, *res);
    EXPECT_EQ(res->headers, headers) << res->get_header_value("Content-Type");
    EXPECT_EQ(res->body, body);
  }

  struct Case {
    const char* type;
    const char* disposition;  // "" for none
  };
  const Case cases[] = {
      {"text/csv; charset=utf-8", ""},
      {"text/html", "attachment; filename=\"sheet.html\""},
      {"image/png", ""},
      {"application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    httplib::Response res;
    res.set_content(text, c.type);
    if (*c.disposition) res.set_header("Content-Disposition", c.disposition);
    compressAnswer(req, res);
    EXPECT_FALSE(res.has_header("Content-Encoding"));
    EXPECT_EQ(res.body, text);
  }

  // The same body as HTML is compressed.
  httplib::Response html;
  html.set_content(text, "text/html");
  compressAnswer(req, html);
  EXPECT_EQ(html.get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(unbrotli(html.body), text);
  EXPECT_EQ(html.get_header_value("Vary"), "Accept-Encoding");
}

}  // namespace
