// Compressed answers: which coding a client gets, that the bytes decompress
// to the plain answer, and the answers that must go out as they are (small,
// ranged, streamed, downloads).
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "server/compress.h"
#include "support/harness.h"

using dbsheet::server::chooseEncoding;
using dbsheet::server::compressAnswer;
using dbsheet::server::Encoding;
using dbsheet::server::kAcceptEncoding;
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
      {"gzip, deflate, br, zstd", Encoding::kBrotli},  // what Chromium sends
      {"gzip, deflate", Encoding::kGzip},
      {"br", Encoding::kBrotli},
      {"GZip", Encoding::kGzip},
      {"x-gzip", Encoding::kGzip},
      {"gzip;q=0.5, br;q=0.4", Encoding::kGzip},
      {"gzip;q=0.5, br;Q=0.5", Encoding::kBrotli},
      {"br;q=0, gzip", Encoding::kGzip},
      {"*", Encoding::kBrotli},
      {"*;q=0.3, br;q=0", Encoding::kGzip},
      {" gzip ; q=1 ", Encoding::kGzip},
      {"", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      {"deflate", Encoding::kIdentity},
      {"gzip;q=0", Encoding::kIdentity},
      {"*;q=0", Encoding::kIdentity},
      {"gzip;q=abc", Encoding::kIdentity},
      {"gzip;q=2", Encoding::kIdentity},
      {"gzipped, brotli", Encoding::kIdentity},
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
      {"gzip, deflate, br, zstd", "br"},
      {"identity", ""},
      {"gzip;q=0, br;q=0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto r = rawGet(target, {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.coding);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    std::string body = r->body;
    if (std::string(c.coding) == "gzip") body = gunzip(body);
    if (std::string(c.coding) == "br") body = unbrotli(body);
    if (*c.coding) {
      EXPECT_LT(r->body.size(), plain->body.size() / 4);
    }
    EXPECT_EQ(body, plain->body);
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

  // The whole file is compressed.
  auto whole = rawGet("/static/index.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(whole->body), css);
}

// The step itself, on answers no route makes yet: a streamed answer (a
// content provider, whose body is empty when the step runs), a CSV, a
// download, a type that is already compressed.
TEST(Compression, StreamedCsvDownloadAndBinaryAnswersAreLeftAlone) {
  httplib::Request req;
  req.headers.emplace(kAcceptEncoding, "gzip, br");
  const std::string text(4096, 'a');

  httplib::Response streamed;
  streamed.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
    sink.done();
    return true;
  });
  compressAnswer(req, streamed);
  EXPECT_FALSE(streamed.has_header("Content-Encoding"));
  EXPECT_TRUE(streamed.body.empty());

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
}

}  // namespace
