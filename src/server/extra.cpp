// Handlers of the extra formula columns: add, rename, delete, set a cell,
// fill a formula down.

#include "common/text.h"
#include "server/server.h"
#include "sheets/extra_cols.h"
#include "views/sheet.h"

namespace dbsheet::server {

namespace {

// Names and formulas are stored in VARCHAR(255) columns, which count
// characters; refuse longer texts up front with a message the user can act on.
constexpr size_t kMaxText = 255;

size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void handleAddCol(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (sheet.TableFullName().empty()) return writeError(res, "No table name provided");
  AddColumn(sheet, "");
  reRenderSheet(sheet, limit, res, req);
}

void handleRenameCol(Sheet& sheet, int64_t, Response& res, const Request& req) {
  auto i = parseInt(req.form.get("col_index"));
  if (!i) return writeError(res, i.error());
  std::string name = req.form.get("col_name");
  if (characters(name) > kMaxText) {
    return writeError(res, "Column names can be at most 255 characters long");
  }
  if (auto done = RenameCol(sheet, *i, name); !done) return writeError(res, done.error());
  res.status = 204;
}

void handleDeleteCol(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  auto i = parseInt(req.form.get("col_index"));
  if (!i) return writeError(res, i.error());
  if (auto done = DeleteColumn(sheet, *i); !done) return writeError(res, done.error());
  reRenderSheet(sheet, limit, res, req);
}

void handleSetExtraCell(Sheet& sheet, Response& res, const Request& req) {
  int64_t i = mustGetInt(req, "i");
  int64_t j = mustGetInt(req, "j");
  std::string text = req.form.get("formula");
  if (characters(text) > kMaxText) {
    return writeError(res, "Formulas can be at most 255 characters long");
  }
  auto cell = SetCell(sheet, i, j, text);
  if (!cell) return writeError(res, cell.error());
  std::string out;
  views::extraCell(out, i, j, *cell);
  writeHTML(res, std::move(out));
}

void handleFillColumnDown(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  int64_t i = mustGetInt(req, "i");
  int64_t j = mustGetInt(req, "j");
  std::string text = req.form.get("formula");
  if (characters(text) > kMaxText) {
    return writeError(res, "Formulas can be at most 255 characters long");
  }
  const auto columns = static_cast<int64_t>(sheet.extraCols.size());
  if (i < 0 || i >= columns) return writeError(res, "No such column: " + std::to_string(i));
  if (j < 0 || j > static_cast<int64_t>(sheet.extraCols[i].cells.size())) {
    return writeError(res, "No such row: " + std::to_string(j));
  }
  // Whatever the fill did before an error stays; the grid shows it.
  (void)FillColumnDown(sheet, i, j, text);
  reRenderSheet(sheet, limit, res, req);
}

}  // namespace dbsheet::server
