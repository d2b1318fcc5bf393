// Outside changes shown live: a trigger, installed only when a user asks
// for it, that announces every change to a table on the channel live pages
// listen to, whoever makes it (psql, another application).
//
// What is installed: the function gridmeta.live_notify() (created by
// dbsheet's own role the first time) and, on each table, the trigger
// "dbsheet_live", AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE, FOR EACH
// STATEMENT, which sends pg_notify('dbsheet_live', 'r 0 <table oid>') (a
// rows change of no particular sheet: every page showing the table hears
// of it). One notification per statement, sent at commit; no row is read.
// dbsheet's own writes announce themselves with the sheet and the page that
// made them, so the function stays quiet for a statement sent by dbsheet
// (its sessions are named "dbsheet") unless it is a cascade (a foreign
// key's action, another trigger) that dbsheet did not name.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/sheet.h"

namespace dbsheet {

inline constexpr std::string_view kLiveTriggerName = "dbsheet_live";

// One table of a sheet and its trigger.
struct LiveTriggerTable {
  std::string table;      // full name, "schema.table"
  bool possible = false;  // a table (plain or partitioned); a view cannot have it
  bool installed = false;
};

// The distinct tables `sheet` shows, base table first, and whether each has
// the trigger now. One statement; empty without a base table.
std::vector<LiveTriggerTable> readLiveTriggers(const Sheet& sheet);

enum class LiveTriggerChange { kInstall, kRemove };

// Installs the trigger on every table of `sheet` that may have one (or
// removes it from each), as the acting role, in one transaction: all of
// them or none. A refusal (the privilege it takes, a table held by a long
// transaction) comes back in plain words naming the table; a lost
// connection throws.
std::expected<void, std::string> changeLiveTriggers(const Sheet& sheet, LiveTriggerChange change);

// The words for a refusal of `change` on `table`, by SQLSTATE (42501: the
// privilege or ownership it takes; 55P03: a lock not granted in time);
// `message` is the database's text, kept for anything else.
std::string liveTriggerRefusal(LiveTriggerChange change, std::string_view table,
                               std::string_view sqlstate, std::string_view message);

}  // namespace dbsheet
