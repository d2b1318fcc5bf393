// GET /export: the sheet as a CSV file, streamed. The handler checks the
// sheet and opens the cursor, so a refused filter is still an ordinary 400;
// the rows then go out in chunks, a batch per chunk, after the handler has
// returned. The request keeps its handler slot (and the cursor its pooled
// connection) until the last chunk, or until the client goes away: the
// writing stops and the answer's release step closes the cursor and gives
// both back.
//
// The whole export is written in one call of the chunk provider: httplib
// stops asking for chunks once its server stops listening, which is the
// first step of a drain, and would end the download there as if it were
// complete. A drain instead lets the export run to its end, or cuts it at
// the drain deadline (ops::streamsCut), saying so.
//
// A client that reads slowly (a download to a slow disk, a script that
// works on each row) must not be given up: httplib fails a write when the
// socket takes nothing for 5 s (its write timeout, which every answer
// shares). So a batch goes out in slices small enough to fit in the room a
// writable socket has, and before each slice the export waits for that
// room itself, up to DBSHEET_STREAM_STALL_SECONDS. A client that closed the
// connection fails the next write at once.

#include "sheets/export.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/log.h"
#include "server/ops.h"
#include "server/server.h"
#include "views/csv.h"

namespace dbsheet::server {

namespace {

// Rows per FETCH and per chunk: the first batch is small, so the first rows
// go out soon; later ones hold about kBatchBytes of CSV, so memory stays
// flat however wide a row is, while the round trips (each a wait for the
// database, then for this process, which on a busy machine costs time
// slices) stay few: 1,000-row batches made a million-row export take half
// again as long as 20,000-row ones.
constexpr size_t kFirstBatchRows = 1000;
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kMaxBatchRows = 20000;

// A writable TCP socket has at least a third of its send buffer free, and
// that buffer starts near 87 KB on a network, far more over loopback.
constexpr size_t kSlice = 16 * 1024;

constexpr const char* kCsvType = "text/csv; charset=utf-8";

// The Content-Disposition of a download named after the sheet: a plain
// ASCII filename for old clients, and the name itself in UTF-8 (RFC 6266).
std::string attachment(const std::string& sheetName) {
  static const char* hex = "0123456789ABCDEF";
  std::string ascii, encoded;
  for (unsigned char c : sheetName) {
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/';
    ascii += plain ? static_cast<char>(c) : '_';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + ".csv\"; filename*=UTF-8''" + encoded + ".csv";
}

// One export in flight, shared by the chunk provider and its release step.
struct Stream {
  std::unique_ptr<SheetExport> rows;  // null once every row went out
  std::shared_ptr<void> slot;
  std::vector<views::CsvKind> kinds;
  int64_t sheetId = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool headerSent = false;
  bool complete = false;
  uint64_t rowCount = 0;
  uint64_t bytes = 0;  // CSV handed to the connection
  size_t batchRows = kFirstBatchRows;
  std::string failure;  // why it stopped early, when it did
  std::string buffer;   // the chunk being written

  // Waits until the socket takes more. is_writable waits up to the write
  // timeout for room, and is false at once when the client has closed the
  // connection (httplib peeks at it): a quick false is a client gone.
  bool roomToWrite(httplib::DataSink& sink) {
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + ops::streamStall();
    for (;;) {
      const auto asked = Clock::now();
      if (sink.is_writable()) return true;
      if (Clock::now() - asked < kWriteTimeout / 2) {
        failure = "the client went away";
        return false;
      }
      if (ops::streamsCut()) return cut();
      if (Clock::now() >= giveUp) {
        failure = fmt::format("the client took nothing for {} s", ops::streamStall().count());
        return false;
      }
    }
  }

  bool cut() {
    failure = "cut at the drain deadline";
    return false;
  }

  bool send(httplib::DataSink& sink) {
    for (size_t at = 0; at < buffer.size(); at += kSlice) {
      if (ops::streamsCut()) return cut();
      if (!roomToWrite(sink)) return false;
      const size_t n = std::min(kSlice, buffer.size() - at);
      if (!sink.write(buffer.data() + at, n)) {
        failure = "the client stopped reading";
        return false;
      }
      bytes += n;
    }
    return true;
  }

  // Every chunk, until the last or a failure.
  bool run(httplib::DataSink& sink) {
    while (!complete) {
      if (!step(sink)) return false;
    }
    return true;
  }

  // Writes the next chunk: the header row first, alone, so the download
  // starts before the database has found the first row (a sort over a
  // large table takes a while).
  bool step(httplib::DataSink& sink) {
    buffer.clear();
    if (!headerSent) {
      headerSent = true;
      const auto& columns = rows->columns();
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c) buffer += ',';
        views::appendCsvField(buffer, columns[c].header, false, views::CsvKind::kText);
      }
      buffer += "\r\n";
      return send(sink);
    }
    const size_t n = rows->next(batchRows, [this](std::span<const ExportField> fields) {
      for (size_t c = 0; c < fields.size(); ++c) {
        if (c) buffer += ',';
        views::appendCsvField(buffer, fields[c].text, fields[c].null, kinds[c]);
      }
      buffer += "\r\n";
    });
    rowCount += n;
    if (n == 0) {
      // Done: the connection and the slot go back before the last chunk.
      complete = true;
      rows.reset();
      slot.reset();
      sink.done();
      return true;
    }
    const size_t perRow = std::max<size_t>(1, buffer.size() / n);
    batchRows = std::clamp<size_t>(kBatchBytes / perRow, 1, kMaxBatchRows);
    return send(sink);
  }

  void finish() {
    rows.reset();
    slot.reset();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (complete) {
      logf("export of sheet {}: {} rows, {} bytes in {:.1f}ms", sheetId, rowCount, bytes, ms);
    } else {
      logf("export of sheet {} stopped after {} rows, {} bytes in {:.1f}ms: {}", sheetId, rowCount,
           bytes, ms, failure.empty() ? "the client went away" : failure);
    }
  }
};

}  // namespace

void handleExport(Sheet& sheet, Response& res, const Request&) {
  if (sheet.tableFullName().empty()) return writeError(res, "This sheet has no table to export");
  auto started = SheetExport::start(sheet);
  if (!started) return writeError(res, started.error());
  auto stream = std::make_shared<Stream>();
  stream->rows = std::move(*started);
  stream->sheetId = sheet.id;
  for (const auto& c : stream->rows->columns()) {
    stream->kinds.push_back(c.number ? views::CsvKind::kNumber : views::CsvKind::kText);
  }
  stream->slot = keepHandlerSlot();
  res.status = 200;
  res.set_header("Content-Disposition", attachment(sheet.visibleName()));
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      kCsvType,
      [stream](size_t, httplib::DataSink& sink) {
        // Nothing may escape into httplib's writing loop: a failure ends
        // the answer short, which the client sees as a cut download.
        try {
          return stream->run(sink);
        } catch (const std::exception& e) {
          stream->failure = e.what();
          logWarn("export of sheet {} failed: {}", stream->sheetId, e.what());
          return false;
        }
      },
      [stream](bool) { stream->finish(); });
}

}  // namespace dbsheet::server
