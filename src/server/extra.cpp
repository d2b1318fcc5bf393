#include "server/server.h"

namespace dbsheet::server {
namespace {
void notYet(Response& res) {
  res.status = 501;
  res.set_content("not implemented yet\n", "text/plain");
}
}  // namespace
void handleAddCol(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleRenameCol(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleDeleteCol(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
void handleSetExtraCell(Sheet&, Response& res, const Request&) { notYet(res); }
void handleFillColumnDown(Sheet&, int64_t, Response& res, const Request&) { notYet(res); }
}  // namespace dbsheet::server
