#include "server/server.h"

namespace dbsheet::server {
namespace {
void notYet(Response& res) {
  res.status = 501;
  res.set_content("not implemented yet\n", "text/plain");
}
}  // namespace
void handleSetCell(Sheet&, Response& res, const Request&) { notYet(res); }
void handleNewRow(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleAddRow(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleSetColPref(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleUnhideCols(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleClearFilters(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
}  // namespace dbsheet::server
