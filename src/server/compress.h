// Compressing answers for clients that accept it.
//
// httplib 0.11 compresses on its own, but picks brotli whenever a client
// offers it (browsers do) at brotli's slowest setting (quality 11): seconds
// for a grid of a thousand rows. So the pre-routing step hides
// Accept-Encoding from httplib (keeping it under kAcceptEncoding) and the
// dispatcher compresses here, with brotli at quality 1 when the client takes
// it, else gzip at zlib's fastest level. On a 2.6 MB grid brotli 1 is about
// three times as fast as gzip 1 and a sixth smaller (docs/PERFORMANCE.md).
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace dbsheet::server {

// The request header that carries the client's Accept-Encoding past httplib.
inline constexpr const char* kAcceptEncoding = "X-Dbsheet-Accept-Encoding";

enum class Encoding { kIdentity, kGzip, kBrotli };

// The coding to answer with for an Accept-Encoding value: brotli ("br") when
// admitted, else gzip ("gzip" or "x-gzip"), else none. A coding is admitted
// when named, or covered by "*", with a q-value above 0; an explicit "q=0"
// refuses it even next to "*". Of two admitted codings the higher q wins,
// brotli on a tie. Codings and parameters ignore letter case.
Encoding chooseEncoding(std::string_view acceptEncoding);

// `data` as a gzip stream made at `level` (1 fastest .. 9 smallest), or
// nothing if zlib failed.
std::optional<std::string> gzip(std::string_view data, int level);

// `data` as a brotli stream made at `quality` (0 fastest .. 11 smallest), or
// nothing if the encoder failed.
std::optional<std::string> brotli(std::string_view data, int quality);

// Replaces res.body by its compressed form and sets Content-Encoding when
// the client accepts a coding (raw's kAcceptEncoding) and the answer is
// worth it:
// a whole body (not a content provider's stream) of at least 1 KB, of a
// textual type other than CSV, not a download, not cut into ranges, and
// smaller once compressed. Any answer of a compressible type gets
// "Vary: Accept-Encoding", compressed or not, so that caches keep both forms.
void compressAnswer(const httplib::Request& raw, httplib::Response& res);

}  // namespace dbsheet::server
