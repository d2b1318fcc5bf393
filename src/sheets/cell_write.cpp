// Each cell is one UPDATE by primary key, with positional parameters, that
// returns a row for each row it changed: a cell is one row, so an UPDATE
// that changed several (the table's key was changed since the page read it,
// and the old key no longer picks out one row) is refused and rolled back,
// and one that changed none says why. For an undo the UPDATE also requires
// the cell's text to be the one the page expects (compared as text, the form
// the page read it in), so the check and the write are one statement and
// nothing can slip in between; a statement that matched no row is then told
// apart as "changed", "deleted" or "not yours to change" (a row-level
// security policy lets the user see the row, not update it) by reading the
// cell in the same transaction. The full-value editor expects the md5 of
// the text instead of the text, the same way.

#include "sheets/cell_write.h"

#include <re2/re2.h>

#include "common/json.h"
#include "common/log.h"
#include "common/show.h"
#include "db/catalog.h"
#include "db/db.h"
#include "sheets/edit.h"
#include "sheets/preview.h"
#include "sheets/privileges.h"
#include "sheets/refusal.h"
#include "sql/builder.h"
#include "sql/preview.h"

namespace dbsheet {

namespace {

// The keys must be the table's primary key exactly: anything short of it
// (a hidden column of a composite key, a forged field) could select many rows.
std::expected<void, std::string> checkKeys(const Table& table,
                                           const std::map<std::string, std::string>& keys) {
  if (keys.empty()) {
    return std::unexpected("Cannot update table without primary key: " + table.fullName());
  }
  const auto cols = table.cols();
  for (const auto& [name, _] : keys) {
    auto it = cols.find(name);
    if (it == cols.end() || !it->second.isPrimaryKey) {
      return std::unexpected("Not a primary key column of " + table.fullName() + ": " + name);
    }
  }
  for (const auto& [name, col] : cols) {
    if (col.isPrimaryKey && !keys.contains(name)) {
      return std::unexpected("Missing primary key column of " + table.fullName() + ": " + name);
    }
  }
  return {};
}

db::Param param(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// "WHERE k1 = $n AND k2 = $n+1", the keys appended to `params`.
std::expected<std::string, std::string> keyCondition(const std::map<std::string, std::string>& keys,
                                                     db::Params& params) {
  std::string out;
  for (const auto& [name, value] : keys) {
    auto quoted = sql::quoteName(name);
    if (!quoted) return std::unexpected(quoted.error());
    params.emplace_back(value);
    out += (out.empty() ? " WHERE " : " AND ") + *quoted + " = $" + std::to_string(params.size());
  }
  return out;
}

std::string dataTypeOf(const Table& table, const std::string& column) {
  const auto cols = table.cols();
  auto it = cols.find(column);
  return it == cols.end() ? std::string() : it->second.dataType;
}

// A long value is shown by its start: the message is one line on the page.
std::string showValue(const std::optional<std::string>& v) {
  return v ? "\"" + shortText(*v, 80) + "\"" : std::string("empty");
}

// The refusal of a value that is no JSON, for a json or jsonb column.
std::optional<std::string> jsonFault(const Table& table, const CellWrite& w) {
  if (!w.value) return std::nullopt;
  const auto cols = table.cols();
  auto it = cols.find(w.column);
  if (it == cols.end() || (it->second.dataType != "json" && it->second.dataType != "jsonb")) {
    return std::nullopt;
  }
  auto pretty = json::pretty(*w.value);
  if (pretty) return std::nullopt;
  return w.column + " must be JSON: " + json::describe(pretty.error());
}

// A JSON value that reads here and that the database still refuses (jsonb
// takes no \u0000): its own words, without the codes around them.
std::optional<std::string> jsonRefusal(const Table& table, const CellWrite& w, const db::Error& e) {
  const auto cols = table.cols();
  auto it = cols.find(w.column);
  if (it == cols.end() || (it->second.dataType != "json" && it->second.dataType != "jsonb") ||
      !e.sqlstate().starts_with("22")) {
    return std::nullopt;
  }
  std::string words = e.what();
  if (words.starts_with("ERROR:")) words.erase(0, 6);
  while (words.starts_with(" ")) words.erase(0, 1);
  if (auto code = words.rfind(" (SQLSTATE "); code != std::string::npos) words.erase(code);
  return w.column + " must be JSON: " + words;
}

}  // namespace

std::optional<std::string> typedValue(std::string_view typed) {
  if (typed.empty()) return std::nullopt;
  if (typed == "\"\"") return std::string();
  return std::string(typed);
}

std::expected<void, WriteRefusal> writeCells(const std::vector<CellWrite>& writes, db::Tx& tx) {
  for (size_t i = 0; i < writes.size(); ++i) {
    const CellWrite& w = writes[i];
    auto refuse = [&](std::string plain, std::string database = {}) {
      return std::unexpected(WriteRefusal{i, std::move(plain), std::move(database)});
    };
    auto table = TableMap::find(w.table);
    if (!table) return refuse("No such table: " + w.table);
    if (auto no = viewRefusal(*table, "edited")) return refuse(*no);
    table->loadConstraints(&tx);
    if (auto ok = checkKeys(*table, w.keys); !ok) return refuse(ok.error());
    // Quoted part by part: a dot in a name never makes another table of it.
    auto tableName = sql::quoteTable(table->names());
    if (!tableName) return refuse(tableName.error());
    auto column = sql::quoteName(w.column);
    if (!column) return refuse(column.error());

    if (auto fault = jsonFault(*table, w)) return refuse(*fault);

    db::Params params{param(w.value)};
    auto where = keyCondition(w.keys, params);
    if (!where) return refuse(where.error());
    std::string stmt = "UPDATE " + *tableName + " SET " + *column + " = $1" + *where;
    if (w.expected) {
      // Compared with the text the page showed.
      params.push_back(param(*w.expected));
      stmt += " AND " + sql::textOf(*column, dataTypeOf(*table, w.column)) +
              " IS NOT DISTINCT FROM $" + std::to_string(params.size());
    }
    if (w.expectedDigest) {
      params.push_back(param(*w.expectedDigest));
      stmt +=
          " AND md5(" + *column + "::text) IS NOT DISTINCT FROM $" + std::to_string(params.size());
    }
    stmt += " RETURNING 1";
    logDebug("Executing: {}", stmt);
    logDebug("Values: {} keys {}", shortText(w.value.value_or("<nil>"), 200), show(w.keys));
    auto done = tx.attempt(stmt, params);
    if (!done) {
      if (done.error().connectionLost()) throw done.error();
      // A privilege or a row-level security policy: the table is what the
      // user was not let change.
      if (done.error().sqlstate() == "42501") {
        return refuse(mayNotChange(table->fullName()), done.error().what());
      }
      if (auto words = jsonRefusal(*table, w, done.error())) return refuse(*words);
      return refuse(plainReason(done.error().sqlstate(), refusedCell(*table, w.column, w.value)),
                    done.error().what());
    }
    if (done->size() > 1) {
      // Rolled back with the transaction: nothing of it stays.
      return refuse("nothing was changed: the key the page has for this row matches " +
                    std::to_string(done->size()) + " rows of " + table->fullName() +
                    " now, not one (its primary key was changed since the page was loaded)");
    }
    if (done->size() == 0) {
      // Same transaction: what the UPDATE just failed to match.
      db::Params readParams;
      auto readWhere = keyCondition(w.keys, readParams);
      auto now = tx.exec("SELECT " + sql::textOf(*column, dataTypeOf(*table, w.column)) + " FROM " +
                             *tableName + *readWhere,
                         readParams);
      if (now.size() == 0) return refuse("its row was deleted by someone else since");
      if ((!w.expected && !w.expectedDigest) || (w.expected && now.value(0, 0) == *w.expected)) {
        // The row is there for reading, not for writing: a row-level
        // security policy keeps this role's UPDATE from it.
        return refuse("you may not change this row of " + table->fullName());
      }
      return refuse(w.column + " was changed by someone else since (it is now " +
                    showValue(now.value(0, 0)) + ")");
    }
  }
  return {};
}

std::expected<void, WriteRefusal> writeCells(const std::vector<CellWrite>& writes) {
  // Rolled back unless every write went through.
  db::Tx tx;
  if (auto done = writeCells(writes, tx); !done) return done;
  return commitWrites(tx);
}

std::expected<void, WriteRefusal> commitWrites(db::Tx& tx) {
  try {
    tx.commit();
  } catch (const db::Error& e) {
    if (e.connectionLost()) throw;
    // A deferred constraint: the statement that broke it is not known.
    return std::unexpected(
        WriteRefusal{std::nullopt, "a rule of the table refused the change as a whole", e.what()});
  }
  return {};
}

std::optional<std::optional<std::string>> readCell(const std::string& table,
                                                   const std::string& column,
                                                   const std::map<std::string, std::string>& keys) {
  auto found = TableMap::find(table);
  if (!found) return std::nullopt;
  auto tableName = sql::quoteTable(found->names());
  auto col = sql::quoteName(column);
  db::Params params;
  auto where = keyCondition(keys, params);
  if (!tableName || !col || !where || keys.empty()) return std::nullopt;
  auto r = db::attempt("SELECT " + *col + "::text FROM " + *tableName + *where, params);
  if (!r || r->size() != 1) return std::nullopt;
  return r->value(0, 0);
}

std::string withShownOffset(const std::string& typed, const std::string& offset) {
  static const RE2 kOffset("[+-][0-9]{2}(:[0-9]{2}){0,2}");
  if (typed.empty() || !RE2::FullMatch(offset, kOffset)) return typed;
  // The offset is right when the instant it names shows, in the session's
  // zone, as the time typed.
  auto r = db::attempt(
      "SELECT CASE WHEN ($1 || $2)::timestamptz::timestamp = $1::timestamp THEN $1 || $2 "
      "ELSE $1 END",
      {typed, offset});
  if (!r || r->size() != 1 || !r->value(0, 0)) return typed;
  return *r->value(0, 0);
}

}  // namespace dbsheet
