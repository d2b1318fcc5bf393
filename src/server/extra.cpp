// Handlers of the extra formula columns: add, rename, delete, set a cell,
// fill a formula down.

#include "common/text.h"
#include "server/server.h"
#include "sheets/extra_cols.h"
#include "sheets/rows.h"
#include "sheets/sheets.h"
#include "views/sheet.h"

namespace dbsheet::server {

namespace {

// The column a request names: "col_id" (what the page sends), or by
// position "col_index" (or "i"), read against the sheet as it is now.
std::expected<int64_t, std::string> columnOf(const Sheet& sheet, const Request& req,
                                             const char* positionField) {
  if (req.form.has("col_id")) return parseInt(req.form.get("col_id"));
  auto i = parseInt(req.form.get(positionField));
  if (!i) return std::unexpected(i.error());
  return columnAt(sheet, *i);
}

// What a request that writes a formula names: the column, the row of the
// whole sheet, the formula text.
struct FormulaAt {
  int64_t col;
  int64_t j;
  std::string text;
};

// Reads the request's formula and loads the page it was typed on: formulas
// read the page the user sees, this request's own load of it.
std::expected<FormulaAt, std::string> formulaAndPage(Sheet& sheet, int64_t limit,
                                                     const Request& req) {
  auto col = columnOf(sheet, req, "i");
  if (!col) return std::unexpected(col.error());
  int64_t j = mustGetInt(req, "j");
  std::string text = req.form.get("formula");
  if (!fitsMetadataText(text)) {
    return std::unexpected("Formulas can be at most 255 characters long");
  }
  if (auto loaded = loadRows(sheet, limit, getOffset(req).value_or(0)); !loaded) {
    return std::unexpected(loaded.error());
  }
  return FormulaAt{*col, j, std::move(text)};
}

}  // namespace

void handleAddCol(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  if (sheet.tableFullName().empty()) return writeError(res, "No table name provided");
  if (!addColumn(sheet.id, "")) return writeError(res, kChangedMeanwhile);
  reRenderFresh(sheet.id, limit, res, req);
}

void handleRenameCol(Sheet& sheet, int64_t, Response& res, const Request& req) {
  auto col = columnOf(sheet, req, "col_index");
  if (!col) return writeError(res, col.error());
  std::string name = req.form.get("col_name");
  if (!fitsMetadataText(name)) {
    return writeError(res, "Column names can be at most 255 characters long");
  }
  if (auto done = renameCol(sheet.id, *col, name); !done) return writeError(res, done.error());
  res.status = 204;
}

void handleDeleteCol(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  auto col = columnOf(sheet, req, "col_index");
  if (!col) return writeError(res, col.error());
  if (auto done = deleteColumn(sheet.id, *col); !done) return writeError(res, done.error());
  reRenderFresh(sheet.id, limit, res, req);
}

void handleSetExtraCell(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  auto at = formulaAndPage(sheet, limit, req);
  if (!at) return writeError(res, at.error());
  auto cell = setCell(sheet, at->col, at->j, at->text);
  if (!cell) return writeError(res, cell.error());
  std::string out;
  views::extraCell(out, at->col, at->j, *cell);
  writeHTML(res, std::move(out));
}

void handleFillColumnDown(Sheet& sheet, int64_t limit, Response& res, const Request& req) {
  auto at = formulaAndPage(sheet, limit, req);
  if (!at) return writeError(res, at.error());
  // Filling the emptiness of a cell down would only wipe the cells below
  // (a Ctrl+click on an empty cell did).
  if (at->text.empty()) return writeError(res, "Nothing to fill down: the cell holds no formula.");
  if (auto done = fillColumnDown(sheet, at->col, at->j, at->text);
      !done && done.error() == kChangedMeanwhile) {
    return writeError(res, done.error());
  }
  // Whatever the fill did before an error stays; the grid shows it.
  reRenderFresh(sheet.id, limit, res, req);
}

}  // namespace dbsheet::server
