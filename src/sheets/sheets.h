// Sheet records: reading them from gridmeta, creating, saving and
// retargeting sheets, plus the metadata tables behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet::db {
class Tx;
}

namespace dbsheet {

// Every sheet's id, visible name and base table, ordered by id, as stored now.
std::vector<SheetSummary> sheetSummaries();

// Reads sheet `id` as stored now: its row, column preferences, extra
// columns and cell texts, in one statement (one snapshot). The catalog
// records of its tables are checked against the database on the way, so a
// column added or dropped since shows at once. Null when there is no such
// sheet. Database errors throw.
std::optional<Sheet> readSheet(int64_t id);

// What start-up does with the example schema.
enum class ExampleTables { kKeep, kRebuild };

// The start-up DDL: the metadata schema, its tables and the PRODUCT
// aggregate where missing, and the example schema when asked for, all in
// one transaction that holds a fixed advisory lock. Processes starting at
// once on a fresh database take turns instead of failing on each other's
// half-made schema; the lock is the transaction's, so it also holds behind
// a transaction-mode pooler. Throws db::Error (a stop).
void prepareDatabase(ExampleTables example);

// Names, formulas and filters are kept in VARCHAR(255) columns of gridmeta,
// which count characters: true when `text` fits one. Callers refuse longer
// texts up front with a message the user can act on, rather than let the
// database fail the request.
bool fitsMetadataText(std::string_view text);

// The steps of prepareDatabase, each in `tx`.
// Creates gridmeta and the sheet and extra-column tables if missing.
void initSheetsTables(db::Tx& tx);
void initSheetsTable(db::Tx& tx);
void initExtraColsTables(db::Tx& tx);
// Creates gridmeta.column_prefs if missing (after initSheetsTables).
void initPrefsTable(db::Tx& tx);
// Creates the aggregate gridmeta.mul if missing.
void createAggregates(db::Tx& tx);

// Reads the catalog into TableMap and logs the saved sheets.
void loadSheets();

// Saves what addresses the sheet's cells: inserts a new sheet (id 0, which
// then gets its id) or writes the base table and joins of an existing one,
// raising its version. Only a sheet still at the version it was read at is
// written; otherwise nothing changes and the answer is false.
// REQUIRES: sheet.table is set (a sheet is saved only once it has a table).
bool saveSheet(Sheet& sheet);

// Writes the sheet's name and nothing else; false when the sheet is gone.
bool saveSheetName(int64_t id, const std::string& name);

// Deletes sheet `id` with everything stored for it (column preferences,
// extra columns, their cell texts) in one transaction. Works whatever became
// of its tables. False when there was no such sheet. Database errors throw.
bool deleteSheet(int64_t id);

// Makes the table of full name `name` the base table, dropping every join,
// and saves the sheet; the same name changes nothing. A name the catalog
// does not hold, or a sheet changed meanwhile, is refused with a message and
// nothing is saved.
std::expected<void, std::string> setTable(Sheet& sheet, const std::string& name);

}  // namespace dbsheet
