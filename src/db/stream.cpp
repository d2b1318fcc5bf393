// A cursor over db::Tx: the transaction already borrows one connection for
// its whole life and rolls back when destroyed, which is what an export cut
// short needs. The server keeps the result: each FETCH brings only its
// batch, so the client's memory does not grow with the result.

#include "db/stream.h"

#include <string>

namespace dbsheet::db {

namespace {
// One name is enough: a transaction holds only this cursor.
constexpr std::string_view kCursorName = "dbsheet_stream";
}  // namespace

std::expected<std::unique_ptr<Cursor>, Error> Cursor::open(std::string_view select,
                                                           const Params& params) {
  std::unique_ptr<Cursor> c(new Cursor);
  // Read-only: the statement text is built from the sheet, and an export
  // must not be able to change anything whatever it holds. The planner
  // plans a cursor for its first tenth of rows (fast-start plans, index
  // walks); this one is read to its end, like a plain SELECT.
  c->tx_.exec("SET TRANSACTION READ ONLY; SET LOCAL cursor_tuple_fraction = 1");
  std::string declare = "DECLARE ";
  declare += kCursorName;
  declare += " NO SCROLL CURSOR FOR ";
  declare += select;
  auto declared = c->tx_.attempt(declare, params);
  if (!declared) return std::unexpected(std::move(declared.error()));
  return c;
}

Result Cursor::fetch(size_t rows) {
  std::string sql = "FETCH FORWARD " + std::to_string(rows == 0 ? 1 : rows) + " FROM ";
  sql += kCursorName;
  return tx_.exec(sql);
}

}  // namespace dbsheet::db
