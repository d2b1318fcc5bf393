#include "sheets/sheets.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "common/log.h"
#include "common/show.h"
#include "db/db.h"
#include "formula/eval.h"
#include "sheets/example.h"

namespace dbsheet {

namespace {
std::mutex registryMu;
std::map<int64_t, Sheet> registry;

}  // namespace

namespace SheetMap {
Sheet get(int64_t id) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(id);
  return it == registry.end() ? Sheet{} : it->second;
}
void store(const Sheet& sheet) {
  std::lock_guard lock(registryMu);
  registry[sheet.id] = sheet;
}
void update(int64_t id, const std::function<void(Sheet&)>& change) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(id);
  if (it != registry.end()) change(it->second);
}
std::vector<SheetSummary> summaries() {
  std::lock_guard lock(registryMu);
  std::vector<SheetSummary> out;
  out.reserve(registry.size());
  for (auto& [id, s] : registry) out.push_back({id, s.VisibleName()});
  return out;
}
size_t size() {
  std::lock_guard lock(registryMu);
  return registry.size();
}
void clear() {
  std::lock_guard lock(registryMu);
  registry.clear();
}
}  // namespace SheetMap

void initSheetsTable(db::Tx& tx) {
  tx.exec(
      "\n\t\tCREATE SCHEMA IF NOT EXISTS gridmeta;"
      "\n\t\tCREATE TABLE IF NOT EXISTS gridmeta.sheets (\n\t\t\tid SERIAL PRIMARY KEY\n\t\t\t, "
      "\"name\" VARCHAR(255) NOT NULL\n\t\t\t, schemaname VARCHAR(255) NOT NULL\n\t\t\t, "
      "tablename VARCHAR(255) NOT NULL\n\t\t    , joinoids INTEGER ARRAY\n\t\t\t, tablenames "
      "VARCHAR(255) ARRAY NOT NULL\n\t\t)");
  // The version of a sheet's structure, compared and raised by the code
  // that changes it.
  tx.exec("ALTER TABLE gridmeta.sheets ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 0");
  logf("Sheets table exists");
}

void initExtraColsTables(db::Tx& tx) {
  tx.exec(
      "CREATE TABLE IF NOT EXISTS gridmeta.sheetcols (\n\t\t\tid SERIAL PRIMARY KEY\n\t\t\t, "
      "sheet_id INT NOT NULL\n\t\t\t, i INTEGER NOT NULL\n\t\t\t, colname VARCHAR(255) NOT "
      "NULL\n\t\t\t, UNIQUE (sheet_id, i)\n\t\t\t, CONSTRAINT fk_sheets\n\t\t\t\tFOREIGN KEY "
      "(sheet_id)\n\t\t\t\t\tREFERENCES gridmeta.sheets(id) ON DELETE CASCADE\n\t\t)");
  logf("SheetCols table exists");
  tx.exec(
      "CREATE TABLE IF NOT EXISTS gridmeta.sheetcells (\n\t\t\tid SERIAL PRIMARY KEY\n\t\t\t, "
      "sheetcol_id INT NOT NULL\n\t\t\t, j INTEGER NOT NULL\n\t\t\t, formula VARCHAR(255) NOT "
      "NULL\n\t\t\t, UNIQUE (sheetcol_id, j)\n\t\t\t, CONSTRAINT fk_sheetcol\n\t\t\t\tFOREIGN KEY "
      "(sheetcol_id)\n\t\t\t\t\tREFERENCES gridmeta.sheetcols(id) ON DELETE CASCADE\n\t\t)");
  logf("SheetCells table exists");
}

void InitSheetsTables(db::Tx& tx) {
  initSheetsTable(tx);
  initExtraColsTables(tx);
}

void InitPrefsTable(db::Tx& tx) {
  tx.exec(
      "\n\t\tCREATE TABLE IF NOT EXISTS gridmeta.column_prefs (\n\t\t\tid SERIAL PRIMARY "
      "KEY\n\t\t\t, sheet_id INT NOT NULL\n\t\t\t, tablename VARCHAR(255) NOT NULL\n\t\t\t, "
      "columnname VARCHAR(255) NOT NULL\n\t\t\t, hide boolean NOT NULL DEFAULT false\n\t\t\t, "
      "editable boolean NOT NULL DEFAULT false\n\t\t\t, index int NOT NULL\n\t\t    , sorton "
      "boolean NOT NULL\n\t\t    , ascending boolean NOT NULL\n\t\t\t, filter VARCHAR(255) NOT "
      "NULL\n\t\t\t, UNIQUE(sheet_id, tablename, columnname)\n\t\t\t, CONSTRAINT "
      "fk_sheets\n\t\t\t\tFOREIGN KEY (sheet_id)\n\t\t\t\t\tREFERENCES gridmeta.sheets(id) ON "
      "DELETE CASCADE\n\t\t)");
  logf("Column prefs table exists");
}

// Created only when missing: CREATE OR REPLACE rewrites the catalog rows
// even when nothing changes, which fails with "tuple concurrently updated"
// next to another process doing the same.
void CreateAggregates(db::Tx& tx) {
  bool exists = tx.exec("SELECT EXISTS (SELECT FROM pg_aggregate "
                        "WHERE aggfnoid = to_regprocedure('gridmeta.mul(numeric)'))")
                    .getBool(0, 0);
  if (!exists) tx.exec(formula::kCreateAggregatesSQL);
}

namespace {
// Any fixed number; only dbsheet's start-up takes this lock.
constexpr int64_t kStartupLock = 0x64627368656574;  // "dbsheet"
}  // namespace

void PrepareDatabase(ExampleTables example) {
  db::Tx tx;
  tx.exec("SELECT pg_advisory_xact_lock($1)", {kStartupLock});
  if (example == ExampleTables::kRebuild) {
    SetupTablesDB(tx);
    LoadExampleData(tx);
  }
  InitSheetsTables(tx);
  InitPrefsTable(tx);
  CreateAggregates(tx);
  tx.commit();
}

void LoadSheets() {
  loadTables();
  auto r = db::exec(
      "\n\t\tSELECT id\n\t\t     , \"name\"\n\t\t     , tableName\n\t\t     , schemaname\n\t\t\t , "
      "joinoids\n\t\t\t , tablenames\n\t\tFROM gridmeta.sheets");
  for (size_t i = 0; i < r.size(); ++i) {
    Sheet s;
    s.id = r.getInt(i, 0);
    s.name = std::string(r.text(i, 1));
    std::string table(r.text(i, 2));
    std::string schema(r.text(i, 3));
    s.joinOids = r.getIntArray(i, 4);
    s.tableNames = r.getTextArray(i, 5);
    s.table = TableMap::find(schema + "." + table);
    SheetMap::store(s);
    // Every field by name; a sheet just read has no preferences, extra
    // columns or rows yet.
    logf(
        "Loaded sheet: {{Name:{} Id:{} Table:{} JoinOids:{} TableNames:{} PrefsMap:map[] "
        "ExtraCols:[] RowCount:{} Cells:[]}}",
        s.name, s.id, s.table ? s.table->FullName() : "<nil>", show(s.joinOids), show(s.tableNames),
        s.rowCount);
  }
  logf("Loaded {} sheets", SheetMap::size());
}

void SaveSheet(Sheet& sheet) {
  if (!sheet.table) throw std::runtime_error("cannot save a sheet without a table");
  const auto& names = sheet.table->names();
  if (sheet.id != 0) {
    db::ExecOrStop(
        "\n\t\t\tUPDATE gridmeta.sheets SET\n\t\t\t\t\"name\" = $1\n\t\t\t\t, schemaname = "
        "$2\n\t\t\t\t, tablename = $3\n\t\t\t    , joinoids = $4\n\t\t\t\t, tablenames = "
        "$5\n\t\t\tWHERE id = $6",
        {sheet.name, names.schemaName, names.tableName, sheet.joinOids, sheet.tableNames,
         sheet.id});
    logf("Updated sheet {}", sheet.id);
  } else {
    auto r = db::exec(
        "\n\t\t\tINSERT INTO gridmeta.sheets (\n\t\t\t\t\"name\"\n\t\t\t\t, "
        "schemaname\n\t\t\t\t, tablename\n\t\t\t\t, joinoids\n\t\t\t\t, tablenames\n\t\t\t) "
        "VALUES (\n\t\t\t\t$1, $2, $3, $4, $5\n\t\t\t) RETURNING id",
        {sheet.name, names.schemaName, names.tableName, sheet.joinOids, sheet.tableNames});
    if (r.size() == 0) throw db::Error("sql: no rows in result set");
    sheet.id = r.getInt(0, 0);
    logf("Inserted sheet {}", sheet.id);
  }
  SheetMap::store(sheet);
}

void SetTable(Sheet& sheet, const std::string& name) {
  if (name == sheet.TableFullName()) return;
  auto table = TableMap::find(name);
  // Saving a sheet on a table the catalog does not hold would store a row
  // nobody can load; refuse before anything changes.
  if (!table) throw std::runtime_error("no such table " + name);
  sheet.table = table;
  sheet.joinOids.clear();
  sheet.tableNames = {name};
  SaveSheet(sheet);
}

}  // namespace dbsheet
