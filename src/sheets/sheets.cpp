#include "sheets/sheets.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/log.h"
#include "common/show.h"
#include "common/text.h"
#include "db/db.h"
#include "formula/eval.h"
#include "sheets/aggregates.h"
#include "sheets/example.h"
#include "sheets/instances.h"

namespace dbsheet {

void initSheetsTable(db::Tx& tx) {
  tx.exec(R"sql(
    CREATE SCHEMA IF NOT EXISTS gridmeta;
    CREATE TABLE IF NOT EXISTS gridmeta.sheets (
      id SERIAL PRIMARY KEY
      , "name" VARCHAR(255) NOT NULL
      , schemaname VARCHAR(255) NOT NULL
      , tablename VARCHAR(255) NOT NULL
      , joinoids INTEGER ARRAY
      , tablenames VARCHAR(255) ARRAY NOT NULL
    ))sql");
  // Sheets saved before versions were kept start at 0; every change of
  // what addresses a sheet's cells raises it.
  tx.exec("ALTER TABLE gridmeta.sheets ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 0");
  // Where each join starts (sheets/sheet.h); NULL in sheets saved before a
  // join could start from a table's second instance.
  tx.exec("ALTER TABLE gridmeta.sheets ADD COLUMN IF NOT EXISTS joinfrom integer[]");
  logf("Sheets table exists");
}

void initExtraColsTables(db::Tx& tx) {
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS gridmeta.sheetcols (
      id SERIAL PRIMARY KEY
      , sheet_id INT NOT NULL
      , i INTEGER NOT NULL
      , colname VARCHAR(255) NOT NULL
      , UNIQUE (sheet_id, i)
      , CONSTRAINT fk_sheets
        FOREIGN KEY (sheet_id)
          REFERENCES gridmeta.sheets(id) ON DELETE CASCADE
    ))sql");
  logf("SheetCols table exists");
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS gridmeta.sheetcells (
      id SERIAL PRIMARY KEY
      , sheetcol_id INT NOT NULL
      , j INTEGER NOT NULL
      , formula VARCHAR(255) NOT NULL
      , UNIQUE (sheetcol_id, j)
      , CONSTRAINT fk_sheetcol
        FOREIGN KEY (sheetcol_id)
          REFERENCES gridmeta.sheetcols(id) ON DELETE CASCADE
    ))sql");
  logf("SheetCells table exists");
}

void initSheetsTables(db::Tx& tx) {
  initSheetsTable(tx);
  initExtraColsTables(tx);
}

void initPrefsTable(db::Tx& tx) {
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS gridmeta.column_prefs (
      id SERIAL PRIMARY KEY
      , sheet_id INT NOT NULL
      , tablename VARCHAR(255) NOT NULL
      , columnname VARCHAR(255) NOT NULL
      , hide boolean NOT NULL DEFAULT false
      , editable boolean NOT NULL DEFAULT false
      , index int NOT NULL
      , sorton boolean NOT NULL
      , ascending boolean NOT NULL
      , filter VARCHAR(255) NOT NULL
      , UNIQUE(sheet_id, tablename, columnname)
      , CONSTRAINT fk_sheets
        FOREIGN KEY (sheet_id)
          REFERENCES gridmeta.sheets(id) ON DELETE CASCADE
    ))sql");
  logf("Column prefs table exists");
}

bool fitsMetadataText(std::string_view text) { return characterCount(text) <= 255; }

// Created only when missing: CREATE OR REPLACE rewrites the catalog rows
// even when nothing changes, which fails with "tuple concurrently updated"
// next to another process doing the same.
void createAggregates(db::Tx& tx) {
  bool exists = tx.exec(
                      "SELECT EXISTS (SELECT FROM pg_aggregate "
                      "WHERE aggfnoid = to_regprocedure('gridmeta.mul(numeric)'))")
                    .getBool(0, 0);
  if (!exists) tx.exec(kCreateAggregatesSQL);
}

namespace {
// Any fixed number; only dbsheet's start-up takes this lock.
constexpr int64_t kStartupLock = 0x64627368656574;  // "dbsheet"
}  // namespace

namespace {

// One statement reads everything a request needs of a sheet, tagged by
// `part`: 0 the sheet's row, 1 its column preferences, 2 its extra columns,
// 3 their cell texts, 4 each of its tables as the catalog has it now: oid,
// full name and signature. One round trip and one snapshot: a request never
// sees half of another's change.
//
// The query lives in a PL/pgSQL function, which keeps its plan for the
// life of the database session: sent unnamed (as a transaction pooler
// needs), planning the UNION over the catalog took about 2.5 ms, ten times
// running it. The name carries a version: a changed query gets a new name,
// so processes of two versions can share a database.
// Fields: part, i, j, id, t1..t5, hide, editable, index, sorton, ascending,
// t6 (the joins' starts, part 0 only).
const std::string kReadSheetFunction = "gridmeta.read_sheet_v3";
const std::string kCreateReadSheetSQL =
    std::string("CREATE FUNCTION ") + kReadSheetFunction +
    "(sheet integer) RETURNS TABLE ("
    "part integer, i bigint, j bigint, id integer, t1 text, t2 text, t3 text, t4 text, t5 text, "
    "hide boolean, editable boolean, index integer, sorton boolean, ascending boolean, t6 text) "
    "LANGUAGE plpgsql STABLE AS $body$\n"
    "#variable_conflict use_column\n"
    "BEGIN RETURN QUERY "
    "SELECT 0, version, 0::bigint, NULL::integer, \"name\"::text, schemaname::text, "
    "tablename::text, joinoids::text, tablenames::text, NULL::boolean, NULL::boolean, "
    "NULL::integer, NULL::boolean, NULL::boolean, joinfrom::text "
    "FROM gridmeta.sheets WHERE gridmeta.sheets.id = sheet "
    "UNION ALL SELECT 1, 0, 0, NULL, tablename::text, columnname::text, filter::text, NULL, NULL, "
    "hide, editable, index, sorton, ascending, NULL FROM gridmeta.column_prefs "
    "WHERE sheet_id = sheet "
    "UNION ALL SELECT 2, gridmeta.sheetcols.i, 0, gridmeta.sheetcols.id, colname::text, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM gridmeta.sheetcols "
    "WHERE sheet_id = sheet "
    "UNION ALL SELECT 3, gridmeta.sheetcols.i, gridmeta.sheetcells.j, NULL, formula::text, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM gridmeta.sheetcells JOIN gridmeta.sheetcols ON sheetcol_id = gridmeta.sheetcols.id "
    "WHERE sheet_id = sheet "
    // The base table by its schema and name; every other table by the keys
    // that join it, which hold its oid: a joined table renamed since is
    // still found, under its name now. A key that is gone finds nothing; the
    // tables at its ends are met by the keys before it.
    "UNION ALL SELECT 4, c.oid::bigint, 0, NULL, n.nspname || '.' || c.relname, " +
    kTableSignatureSQL +
    ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.oid IN (SELECT bc.oid FROM gridmeta.sheets s "
    "JOIN pg_catalog.pg_namespace bn ON bn.nspname = s.schemaname "
    "JOIN pg_catalog.pg_class bc ON bc.relnamespace = bn.oid AND bc.relname = s.tablename "
    "WHERE s.id = sheet "
    "UNION SELECT unnest(ARRAY[k.conrelid, k.confrelid]) FROM gridmeta.sheets s "
    "CROSS JOIN LATERAL unnest(s.joinoids) AS j "
    "JOIN pg_catalog.pg_constraint k ON k.oid = j::oid WHERE s.id = sheet);\n"
    "END $body$";

const std::string kReadSheetSQL = "SELECT * FROM " + kReadSheetFunction + "($1)";

}  // namespace

void prepareDatabase(ExampleTables example) {
  db::Tx tx;
  tx.exec("SELECT pg_advisory_xact_lock($1)", {kStartupLock});
  if (example == ExampleTables::kRebuild) {
    setupTablesDB(tx);
    loadExampleData(tx);
  }
  initSheetsTables(tx);
  initPrefsTable(tx);
  createAggregates(tx);
  if (tx.exec("SELECT to_regprocedure($1) IS NULL", {kReadSheetFunction + "(integer)"})
          .getBool(0, 0)) {
    tx.exec(kCreateReadSheetSQL);
  }
  tx.commit();
}

namespace {

Pref prefFromRow(const db::Result& r, size_t row) {
  Pref p;
  p.tableName = std::string(r.text(row, 4));
  p.columnName = std::string(r.text(row, 5));
  p.filter = std::string(r.text(row, 6));
  p.hide = r.getBool(row, 9);
  p.editable = r.getBool(row, 10);
  p.index = r.getInt(row, 11);
  p.sortOn = r.getBool(row, 12);
  p.ascending = r.getBool(row, 13);
  return p;
}

// A table of the sheet as the catalog has it now.
struct SeenTable {
  int64_t oid = 0;
  std::string name;  // full name now
  std::string signature;
};

// Brings the catalog records of the sheet's tables up to date with what was
// just read: a table the registry does not know under its name and oid
// (created, renamed or made anew since the list was read), or a stored
// table name the catalog no longer has, has the list read again. A table
// whose signature changed is read again at its next use, and so are the
// tables related to it by a key, whose keys name its columns.
void checkCatalog(const std::vector<SeenTable>& seen, const std::vector<std::string>& tableNames) {
  bool reread = false;
  for (const auto& table : seen) {
    auto t = TableMap::find(table.name);
    if (!t || t->oid() != table.oid) reread = true;
  }
  for (const auto& name : tableNames) {
    if (isAlias(name)) continue;
    bool found = false;
    for (const auto& table : seen) found = found || table.name == name;
    // A table dropped or renamed: the registry must not keep offering it.
    if (!found && TableMap::find(name)) reread = true;
  }
  if (reread) loadTables();
  for (const auto& table : seen) {
    auto t = TableMap::find(table.name);
    if (t && t->checkSignature(table.signature)) forgetRelated(t->oid());
  }
}

}  // namespace

std::vector<SheetSummary> sheetSummaries() {
  auto r = db::exec(
      "SELECT id, \"name\", schemaname || '.' || tablename FROM gridmeta.sheets ORDER BY id");
  std::vector<SheetSummary> out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    Sheet s;
    s.name = std::string(r.text(i, 1));
    out.push_back({r.getInt(i, 0), s.visibleName(), std::string(r.text(i, 2))});
  }
  return out;
}

std::optional<Sheet> readSheet(int64_t id) {
  // Ids are INTEGER columns: anything outside their range names no sheet.
  if (id <= 0 || id > std::numeric_limits<int32_t>::max()) return std::nullopt;
  auto r = db::exec(kReadSheetSQL, {id});
  Sheet sheet;
  bool found = false;
  size_t prefRows = 0;
  std::vector<std::pair<int64_t, SheetColumn>> cols;  // by position once sorted
  std::vector<SeenTable> signatures;
  std::string schema, table;
  for (size_t row = 0; row < r.size(); ++row) {
    switch (r.getInt(row, 0)) {
      case 0:
        found = true;
        sheet.id = id;
        sheet.version = r.getInt(row, 1);
        sheet.name = std::string(r.text(row, 4));
        schema = std::string(r.text(row, 5));
        table = std::string(r.text(row, 6));
        sheet.joinOids = r.getIntArray(row, 7);
        sheet.tableNames = r.getTextArray(row, 8);
        if (!r.isNull(row, 14)) sheet.joinFrom = r.getIntArray(row, 14);
        break;
      case 1: {
        Pref p = prefFromRow(r, row);
        sheet.prefsMap[p.tableName + "." + p.columnName] = std::move(p);
        ++prefRows;
        break;
      }
      case 2:
        cols.emplace_back(r.getInt(row, 1),
                          SheetColumn{r.getInt(row, 3), std::string(r.text(row, 4)), {}});
        break;
      case 3:
        sheet.storedCells.push_back(
            StoredCell{r.getInt(row, 1), r.getInt(row, 2), std::string(r.text(row, 4))});
        break;
      default:
        signatures.push_back(
            {r.getInt(row, 1), std::string(r.text(row, 4)), std::string(r.text(row, 5))});
    }
  }
  if (!found) return std::nullopt;
  logf("Retrieved {} column prefs", prefRows);
  checkCatalog(signatures, sheet.tableNames);
  sheet.table = TableMap::find(schema + "." + table);
  // Positions are unique per sheet, and so are (position, row) pairs.
  std::sort(cols.begin(), cols.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  sheet.extraCols.reserve(cols.size());
  for (auto& [_, col] : cols) sheet.extraCols.push_back(std::move(col));
  auto byPosition = [](const StoredCell& a, const StoredCell& b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  };
  if (!std::is_sorted(sheet.storedCells.begin(), sheet.storedCells.end(), byPosition)) {
    std::sort(sheet.storedCells.begin(), sheet.storedCells.end(), byPosition);
  }
  return sheet;
}

void loadSheets() {
  loadTables();
  auto r = db::exec(R"sql(
    SELECT id
         , "name"
         , tableName
         , schemaname
         , joinoids
         , tablenames
    FROM gridmeta.sheets)sql");
  for (size_t i = 0; i < r.size(); ++i) {
    Sheet s;
    s.id = r.getInt(i, 0);
    s.name = std::string(r.text(i, 1));
    std::string table(r.text(i, 2));
    std::string schema(r.text(i, 3));
    s.joinOids = r.getIntArray(i, 4);
    s.tableNames = r.getTextArray(i, 5);
    s.table = TableMap::find(schema + "." + table);
    // Every field by name; a sheet just read has no preferences, extra
    // columns or rows yet.
    logDebug(
        "Loaded sheet: {{Name:{} Id:{} Table:{} JoinOids:{} TableNames:{} PrefsMap:map[] "
        "ExtraCols:[] RowCount:{} Cells:[]}}",
        s.name, s.id, s.table ? s.table->fullName() : "<nil>", show(s.joinOids), show(s.tableNames),
        s.rowCount);
  }
  logf("Loaded {} sheets", r.size());
}

bool saveSheet(Sheet& sheet) {
  if (!sheet.table) throw std::runtime_error("cannot save a sheet without a table");
  const auto& names = sheet.table->names();
  if (sheet.id != 0) {
    auto r = db::exec(
        "UPDATE gridmeta.sheets SET schemaname = $1, tablename = $2, joinoids = $3, "
        "tablenames = $4, joinfrom = $7, version = version + 1 WHERE id = $5 AND version = $6 "
        "RETURNING version",
        {names.schemaName, names.tableName, sheet.joinOids, sheet.tableNames, sheet.id,
         sheet.version, sheet.joinFrom});
    if (r.size() == 0) {
      logf("Sheet {} changed since version {}; not saved", sheet.id, sheet.version);
      return false;
    }
    sheet.version = r.getInt(0, 0);
    logf("Updated sheet {}", sheet.id);
  } else {
    auto r = db::exec(
        R"sql(
          INSERT INTO gridmeta.sheets (
            "name"
            , schemaname
            , tablename
            , joinoids
            , tablenames
            , joinfrom
          ) VALUES (
            $1, $2, $3, $4, $5, $6
          ) RETURNING id)sql",
        {sheet.name, names.schemaName, names.tableName, sheet.joinOids, sheet.tableNames,
         sheet.joinFrom});
    if (r.size() == 0) throw db::Error("sql: no rows in result set");
    sheet.id = r.getInt(0, 0);
    sheet.version = 0;
    logf("Inserted sheet {}", sheet.id);
  }
  return true;
}

bool saveSheetName(int64_t id, const std::string& name) {
  auto r =
      db::exec("UPDATE gridmeta.sheets SET \"name\" = $1 WHERE id = $2 RETURNING id", {name, id});
  if (r.size() == 0) return false;
  logf("Updated sheet {}", id);
  return true;
}

bool deleteSheet(int64_t id) {
  if (id <= 0 || id > std::numeric_limits<int32_t>::max()) return false;
  db::Tx tx;
  // The sheet row's lock first, as adding or deleting an extra column takes
  // it: a column added meanwhile is either seen here or refused there.
  if (tx.exec("SELECT id FROM gridmeta.sheets WHERE id = $1 FOR UPDATE", {id}).size() == 0) {
    return false;
  }
  // The foreign keys cascade, but a gridmeta made by hand or by an older
  // version may lack them: nothing of the sheet is to stay behind.
  tx.exec(
      "DELETE FROM gridmeta.sheetcells WHERE sheetcol_id IN "
      "(SELECT id FROM gridmeta.sheetcols WHERE sheet_id = $1)",
      {id});
  tx.exec("DELETE FROM gridmeta.sheetcols WHERE sheet_id = $1", {id});
  tx.exec("DELETE FROM gridmeta.column_prefs WHERE sheet_id = $1", {id});
  tx.exec("DELETE FROM gridmeta.sheets WHERE id = $1", {id});
  tx.commit();
  logf("Deleted sheet {}", id);
  return true;
}

std::expected<void, std::string> setTable(Sheet& sheet, const std::string& name) {
  if (name == sheet.tableFullName()) return {};
  auto table = TableMap::find(name);
  // A table created since the list was read.
  if (!table) {
    loadTables();
    table = TableMap::find(name);
  }
  // Saving a sheet on a table the catalog does not hold would store a row
  // nobody can load; refuse before anything changes.
  if (!table) return std::unexpected("No such table: " + name);
  Sheet changed = sheet;
  changed.table = table;
  changed.joinOids.clear();
  changed.joinFrom.clear();
  changed.tableNames = {name};
  if (!saveSheet(changed)) return std::unexpected(kChangedMeanwhile);
  sheet = std::move(changed);
  return {};
}

}  // namespace dbsheet
