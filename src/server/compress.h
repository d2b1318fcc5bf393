// Compressing answers for clients that accept it.
//
// httplib 0.11 compresses on its own, but picks brotli whenever a client
// offers it (browsers do) at brotli's slowest setting (quality 11): seconds
// for a grid of a thousand rows. So the pre-routing step hides
// Accept-Encoding from httplib (keeping it under kAcceptEncoding) and the
// dispatcher compresses here, at each codec's fastest useful setting: zstd
// level 1 when the client takes it (browsers and curl do), else brotli at
// quality 1, else gzip at zlib's fastest level. On a 2.4 MB grid zstd 1
// takes about 1.7 ms of CPU for 88 KB and decodes in 0.5 ms; brotli 1 takes
// 2.7 ms for 140 KB (1.7 ms to decode), gzip 1 6.5 ms for 152 KB (2.3 ms):
// docs/PERFORMANCE.md.
//
// Only whole bodies are compressed. An answer written as it is produced (a
// content provider: the CSV export, an event stream) passes through
// untouched, whatever its type: compressing it here would mean holding it
// back until it ends.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace dbsheet::server {

// The request header that carries the client's Accept-Encoding past httplib.
inline constexpr const char* kAcceptEncoding = "X-Dbsheet-Accept-Encoding";

enum class Encoding { kIdentity, kGzip, kBrotli, kZstd };

// The coding to answer with for an Accept-Encoding value: one of "zstd",
// "br" and "gzip" (or "x-gzip") that is admitted, else none. A coding is
// admitted when named, or covered by "*", with a q-value above 0; an
// explicit "q=0" refuses it even next to "*". Of admitted codings the higher
// q wins; on a tie the cheaper one: zstd, then brotli, then gzip. Codings and
// parameters ignore letter case.
Encoding chooseEncoding(std::string_view acceptEncoding);

// `data` as a gzip stream made at `level` (1 fastest .. 9 smallest), or
// nothing if zlib failed.
std::optional<std::string> gzip(std::string_view data, int level);

// `data` as a brotli stream made at `quality` (0 fastest .. 11 smallest), or
// nothing if the encoder failed.
std::optional<std::string> brotli(std::string_view data, int quality);

// `data` as one zstd frame made at `level` (1 fastest of the standard
// levels .. 19), or nothing if the encoder failed. Its window stays within
// the 8 MB that a browser must accept for "Content-Encoding: zstd" (RFC
// 9659) for the levels up to 19, whatever the size of `data`.
std::optional<std::string> zstd(std::string_view data, int level);

// Replaces res.body by its compressed form and sets Content-Encoding when
// the client accepts a coding (raw's kAcceptEncoding) and the answer is
// worth it:
// a whole body of at least 1 KB, of a textual type other than CSV, not a
// download, not cut into ranges, and smaller once compressed. An answer with
// a content provider (chunked or not) or of type text/event-stream is left
// exactly as it is, headers included. Any other answer of a compressible type
// gets "Vary: Accept-Encoding", compressed or not, so that caches keep both
// forms.
void compressAnswer(const httplib::Request& raw, httplib::Response& res);

}  // namespace dbsheet::server
