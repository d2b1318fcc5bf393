// Pasting a block of cells into a sheet's page: the block is laid over the
// page from an anchor cell, its database cells written in one transaction
// and its extra-column cells stored as the texts they are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

// Rows of fields.
using Block = std::vector<std::vector<std::string>>;

// Tab-separated text as spreadsheets put it on the clipboard: rows end at a
// newline (CRLF too), fields at a tab. A field that starts with a double
// quote runs to the matching closing quote, may hold tabs and newlines, and
// writes a quote as two. The last newline ends the last row; it does not
// start an empty one. The empty text is an empty block.
Block parseTsv(std::string_view text);

struct PasteRefusal {
  std::string message;   // for the user; names the failing cell
  std::string database;  // the database's own text, when it refused
};

// Lays `block` over the page of `limit` rows from `offset` (loaded here),
// its top left field on page row `row`, grid column `col` (the visible
// database columns in display order, then the extra columns). Texts read as
// typedValue says. With `expected` (an undo or redo: the block the page
// last showed there) every cell must still hold its expected text (an
// extra cell its formula), else nothing is written. A block reaching past
// the page, or into a key column with a different value, is refused whole.
std::expected<void, PasteRefusal> pasteBlock(Sheet& sheet, int64_t limit, int64_t offset,
                                             int64_t row, int64_t col, const Block& block,
                                             const std::optional<Block>& expected);

}  // namespace dbsheet
