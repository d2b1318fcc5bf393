// Installing and removing the live trigger. Everything happens in one
// transaction: the function first (as dbsheet's own role, which owns the
// metadata schema; the user may have no CREATE there), then the trigger on
// each table as the user, so PostgreSQL decides, table by table, whether
// that user may. A refusal rolls all of it back: no table is left with the
// trigger while another of the same sheet lacks it.
//
// The trigger takes a SHARE ROW EXCLUSIVE lock on its table while it is
// created or dropped, which waits behind any transaction writing to it; the
// lock timeout keeps a long transaction elsewhere from holding the request
// (and its handler slot) for ever.

#include "sheets/live_trigger.h"

#include <set>

#include "db/catalog.h"
#include "db/db.h"

namespace dbsheet {

namespace {

// Quiet for dbsheet's own statements at the top level: those are announced
// by dbsheet itself, with the sheet and the page that made them, and a
// second announcement would have every page fetch twice.
constexpr std::string_view kCreateFunction = R"sql(
DO $do$
BEGIN
  IF to_regprocedure('gridmeta.live_notify()') IS NULL THEN
    CREATE FUNCTION gridmeta.live_notify() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      IF pg_trigger_depth() > 1 OR current_setting('application_name') <> 'dbsheet' THEN
        PERFORM pg_notify('dbsheet_live', 'r 0 ' || TG_RELID::text);
      END IF;
      RETURN NULL;
    END
    $fn$;
    COMMENT ON FUNCTION gridmeta.live_notify() IS
      'dbsheet: tells open pages that a table with the dbsheet_live trigger changed';
  END IF;
END
$do$)sql";

std::vector<int64_t> oidsOf(const Sheet& sheet) {
  std::vector<int64_t> oids;
  std::set<int64_t> seen;
  auto add = [&](const TablePtr& t) {
    if (t && seen.insert(t->oid()).second) oids.push_back(t->oid());
  };
  add(sheet.table);
  // An alias names a table that came before under its full name.
  for (const auto& name : sheet.tableNames) add(TableMap::find(name));
  return oids;
}

}  // namespace

std::vector<LiveTriggerTable> readLiveTriggers(const Sheet& sheet) {
  std::vector<LiveTriggerTable> out;
  auto oids = oidsOf(sheet);
  if (oids.empty()) return out;
  auto r = db::exec(
      "SELECT format('%I.%I', n.nspname, c.relname), c.relkind IN ('r', 'p'), "
      "  EXISTS (SELECT FROM pg_trigger t WHERE t.tgrelid = c.oid AND t.tgname = $2) "
      "FROM unnest($1::oid[]) WITH ORDINALITY AS u(oid, k) "
      "JOIN pg_class c ON c.oid = u.oid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "ORDER BY u.k",
      {oids, std::string(kLiveTriggerName)});
  for (size_t i = 0; i < r.size(); ++i) {
    out.push_back({std::string(r.text(i, 0)), r.getBool(i, 1), r.getBool(i, 2)});
  }
  return out;
}

std::expected<void, std::string> changeLiveTriggers(const Sheet& sheet, LiveTriggerChange change) {
  auto tables = readLiveTriggers(sheet);
  db::Tx tx;
  tx.exec("SET LOCAL lock_timeout = '5s'");
  if (change == LiveTriggerChange::kInstall) {
    db::OwnRole own;
    if (auto made = tx.attempt(kCreateFunction); !made) {
      return std::unexpected("Could not create gridmeta.live_notify(): " +
                             std::string(made.error().what()));
    }
  }
  for (const auto& t : tables) {
    if (!t.possible) continue;
    // The name as PostgreSQL gave it (format %I): quoted where it must be.
    const std::string sql =
        change == LiveTriggerChange::kInstall
            ? "CREATE OR REPLACE TRIGGER " + std::string(kLiveTriggerName) +
                  " AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON " + t.table +
                  " FOR EACH STATEMENT EXECUTE FUNCTION gridmeta.live_notify()"
            : "DROP TRIGGER IF EXISTS " + std::string(kLiveTriggerName) + " ON " + t.table;
    if (auto done = tx.attempt(sql); !done) {
      return std::unexpected(
          liveTriggerRefusal(change, t.table, done.error().sqlstate(), done.error().what()));
    }
  }
  tx.commit();
  return {};
}

std::string liveTriggerRefusal(LiveTriggerChange change, std::string_view table,
                               std::string_view sqlstate, std::string_view message) {
  const bool install = change == LiveTriggerChange::kInstall;
  std::string t(table);
  if (sqlstate == "42501") {
    return install ? "You may not add a trigger to " + t +
                         ": that takes the TRIGGER privilege on it, which its owner has."
                   : "Only the owner of " + t + " may remove its trigger.";
  }
  if (sqlstate == "55P03") {
    return t + " is in use by a long transaction; nothing was changed. Try again later.";
  }
  return (install ? "Could not add the trigger to " : "Could not remove the trigger from ") + t +
         ": " + std::string(message);
}

}  // namespace dbsheet
