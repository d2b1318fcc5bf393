// Sheet records and their registry: creating, saving, loading at start-up
// and retargeting sheets, plus the metadata tables behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet::db {
class Tx;
}

namespace dbsheet {

// The process-wide registry of saved sheets by id. It holds records by
// value: lookups hand out copies, stores replace the whole record.
namespace SheetMap {
// A copy of the sheet with that id, or an empty record (id 0) when none.
Sheet get(int64_t id);
void store(const Sheet& sheet);
// Changes the stored record of `id` in place, if there is one.
void update(int64_t id, const std::function<void(Sheet&)>& change);
// Every sheet's id and visible name, ordered by id.
std::vector<SheetSummary> summaries();
size_t size();
void clear();  // for tests
}  // namespace SheetMap

// What start-up does with the example schema.
enum class ExampleTables { kKeep, kRebuild };

// The start-up DDL: the metadata schema, its tables and the PRODUCT
// aggregate where missing, and the example schema when asked for, all in
// one transaction that holds a fixed advisory lock. Processes starting at
// once on a fresh database take turns instead of failing on each other's
// half-made schema; the lock is the transaction's, so it also holds behind
// a transaction-mode pooler. Throws db::Error (a stop).
void PrepareDatabase(ExampleTables example);

// The steps of PrepareDatabase, each in `tx`.
// Creates gridmeta and the sheet and extra-column tables if missing.
void InitSheetsTables(db::Tx& tx);
void initSheetsTable(db::Tx& tx);
void initExtraColsTables(db::Tx& tx);
// Creates gridmeta.column_prefs if missing (after InitSheetsTables).
void InitPrefsTable(db::Tx& tx);
// Creates the aggregate gridmeta.mul if missing.
void CreateAggregates(db::Tx& tx);

// Reads the catalog into TableMap and every saved sheet into SheetMap.
void LoadSheets();

// Inserts or updates the sheet's row and stores the record in SheetMap.
// REQUIRES: sheet.table is set (a sheet is saved only once it has a table).
void SaveSheet(Sheet& sheet);

// Makes the table of full name `name` the base table, dropping every join,
// and saves the sheet; the same name changes nothing. A name the catalog
// does not hold throws (the request fails) and saves nothing.
void SetTable(Sheet& sheet, const std::string& name);

}  // namespace dbsheet
