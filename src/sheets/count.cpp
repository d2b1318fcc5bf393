// Counts run the grid's own SELECT without its LIMIT and OFFSET (the ORDER
// BY stays: the planner drops it under count(*)), so they count exactly the
// rows the pages go through.

#include "sheets/count.h"

#include <cmath>

#include "db/db.h"

namespace dbsheet {

namespace {

constexpr std::string_view kPageSuffix = " LIMIT $1 OFFSET $2";

// The rows statement without its page, or empty when there is none.
std::string wholeStatement(const Sheet& sheet) {
  std::string_view stmt = sheet.rowsStatement;
  if (!stmt.ends_with(kPageSuffix)) return {};
  stmt.remove_suffix(kPageSuffix.size());
  return std::string(stmt);
}

// The first "Plan Rows" of an EXPLAIN (FORMAT JSON) answer: the top node's.
std::optional<int64_t> planRows(std::string_view json) {
  constexpr std::string_view key = "\"Plan Rows\":";
  auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < json.size() && json[at] == ' ') ++at;
  int64_t n = 0;
  bool any = false;
  for (; at < json.size() && json[at] >= '0' && json[at] <= '9'; ++at) {
    n = n * 10 + (json[at] - '0');
    any = true;
    if (n > (int64_t{1} << 56)) break;
  }
  return any ? std::optional(n) : std::nullopt;
}

}  // namespace

std::optional<int64_t> estimateRows(const Sheet& sheet) {
  std::string stmt = wholeStatement(sheet);
  if (stmt.empty() || !sheet.table) return std::nullopt;
  if (!sheet.filtered && sheet.joinOids.empty()) {
    // reltuples is -1 for a table never vacuumed or analyzed: the planner
    // then guesses from its size, which EXPLAIN below shows.
    auto r = db::exec("SELECT reltuples::float8 FROM pg_catalog.pg_class WHERE oid = $1",
                      {sheet.table->oid()});
    if (r.size() > 0 && r.value(0, 0)) {
      double n = std::stod(*r.value(0, 0));
      if (n >= 0) return static_cast<int64_t>(std::llround(n));
    }
  }
  auto r = db::exec("EXPLAIN (FORMAT JSON) " + stmt);
  if (r.size() == 0 || !r.value(0, 0)) return std::nullopt;
  return planRows(*r.value(0, 0));
}

std::expected<int64_t, std::string> countRows(const Sheet& sheet, int milliseconds) {
  std::string stmt = wholeStatement(sheet);
  if (stmt.empty()) return std::unexpected("There is nothing to count: no rows were read.");
  // One round trip: statements sent together run as one transaction, so
  // the timeout is the count's alone and goes with it.
  auto r = db::attempt("SET LOCAL statement_timeout = " + std::to_string(milliseconds) +
                       "; SELECT count(*) FROM (" + stmt + ") sq");
  if (!r) {
    if (r.error().sqlstate() == "57014") {  // query_canceled: the timeout
      return std::unexpected("Counting took longer than " +
                             (milliseconds % 1000 == 0
                                  ? std::to_string(milliseconds / 1000) + " seconds"
                                  : std::to_string(milliseconds) + " milliseconds") +
                             " and was stopped.");
    }
    throw r.error();
  }
  return r->getInt(0, 0);
}

}  // namespace dbsheet
