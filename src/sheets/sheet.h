// The sheet record: a saved view of the database (a base table, joined
// tables, column preferences, extra formula columns) plus the page of rows
// last loaded for it. Requests work on copies handed out by SheetMap.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "db/catalog.h"

namespace dbsheet {

struct ParsedCellTexts;  // extra_cols.cpp

struct Sheet {
  std::string name;
  int64_t id = 0;  // row id in gridmeta.sheets; 0 while never saved
  TablePtr table;  // the base table; null while none is chosen
  std::vector<int64_t> joinOids;
  std::vector<std::string> tableNames;  // base table first, then one per join
  PrefsMap prefsMap;
  std::vector<SheetColumn> extraCols;
  int64_t rowCount = 0;  // rows read by the last row load
  CellGrid cells;        // [table position][column position][row]
  // The extra-column cell texts of the last row load with their parsed
  // tokens, so that the next load need not parse them again. Shared by
  // copies, never changed once made.
  std::shared_ptr<const ParsedCellTexts> parsedCells;

  // "schema.table" of the base table, or empty when there is none.
  std::string TableFullName() const { return table ? table->FullName() : std::string(); }
  // The name, or "Untitled Sheet" when it is empty.
  std::string VisibleName() const { return name.empty() ? "Untitled Sheet" : name; }
};

// What the toolbar's "Open" list shows of a saved sheet.
struct SheetSummary {
  int64_t id = 0;
  std::string visibleName;
};

}  // namespace dbsheet
