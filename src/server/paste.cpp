// The paste route: a block of tab-separated texts laid over the page from
// one cell (sheets/paste.h). Undo and redo come here too, with the block
// the page expects to find in place ("expected").

#include "sheets/paste.h"

#include "common/text.h"
#include "server/server.h"

namespace dbsheet::server {

void handlePaste(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  int64_t row = mustGetInt(req, "row");
  int64_t col = mustGetInt(req, "col");
  int64_t offset = 0;
  if (req.form.has("offset")) offset = mustGetInt(req, "offset");
  std::optional<Block> expected;
  if (req.form.has("expected")) expected = parseTsv(req.form.get("expected"));
  auto done = pasteBlock(sheet, limit, offset, row, col, parseTsv(req.form.get("text")), expected);
  if (!done) {
    std::string body = "<span class=\"has-text-danger\"";
    if (!done.error().database.empty()) {
      body += " title=\"";
      appendEscaped(body, done.error().database);
      body += '"';
    }
    body += '>';
    appendEscaped(body, done.error().message);
    body += "</span>";
    res.status = 400;
    res.set_content(std::move(body), "text/html");
    return;
  }
  reRenderFresh(sheet.id, limit, res, req);
}

}  // namespace dbsheet::server
