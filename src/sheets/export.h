// Exporting a sheet as it is shown: every row its filters let through, in
// its order (not only the loaded page), the visible columns of every table,
// then the extra columns' values. The rows are read through a cursor in
// batches, so memory stays the same whatever the sheet's size; turning them
// into a file format is the caller's (server/export.cpp writes CSV).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

namespace db {
class Cursor;
}

struct ExportColumn {
  std::string header;  // "table.column" for a database column, the name for an extra one
  // A database column whose text is a number or number-like (money
  // "-$0.01", interval "-00:00:01", a date or timestamp "-infinity"): the
  // type writes it, nobody types it, so it is never a formula.
  bool number = false;
};

// One field of an exported row: its text (empty for NULL), valid during the
// callback that receives it.
struct ExportField {
  std::string_view text;
  bool null = false;
};

class SheetExport {
 public:
  // Reads what the export needs before any row goes out, and opens the
  // cursor: the joins and column layout, the filters and order checked by
  // the grid's own row load (so a refused filter reads as it does in the
  // grid), and the extra columns evaluated over the rows that hold cells
  // (the grid's load of that many rows; the other rows of an extra column
  // export empty). From then on one pooled connection is held until the
  // object is destroyed. Errors are the message to show the user; database
  // failures throw.
  // REQUIRES: the sheet has a base table.
  static std::expected<std::unique_ptr<SheetExport>, std::string> start(Sheet& sheet);
  ~SheetExport();

  const std::vector<ExportColumn>& columns() const { return columns_; }

  // Reads up to `batch` more rows and calls `row` with each one's fields,
  // one per column. Returns the rows read: 0 once every row was. Database
  // failures throw db::Error.
  size_t next(size_t batch, const std::function<void(std::span<const ExportField>)>& row);

 private:
  SheetExport() = default;

  std::vector<ExportColumn> columns_;
  size_t dbColumns_ = 0;
  std::vector<std::vector<SheetCell>> extra_;  // evaluated values per extra column, by row
  std::unique_ptr<db::Cursor> cursor_;
  size_t rowsRead_ = 0;
  std::vector<ExportField> fields_;  // the current row's, reused
};

}  // namespace dbsheet
