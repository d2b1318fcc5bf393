// A join is a foreign key between a table already in the sheet and the table
// it brings in, in either direction. loadJoins walks the join list from the
// base table, looking each key up on the tables placed before it.

#include "sheets/joins.h"

#include <algorithm>
#include <stdexcept>

#include "common/log.h"
#include "common/show.h"
#include "db/db.h"
#include "sheets/instances.h"
#include "sheets/privileges.h"
#include "sheets/sheets.h"

namespace dbsheet {

namespace {

TablePtr mustFind(const std::string& name) {
  auto t = TableMap::find(name);
  if (!t) throw std::runtime_error("no such table " + name);
  return t;
}

// The far end of `fkey` seen from the table named `from`.
const std::string& otherEnd(const ForeignKey& fkey, const std::string& from) {
  return fkey.sourceTableName == from ? fkey.targetTableName : fkey.sourceTableName;
}

std::string joinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Moves the preferences of instance `from` to the name `to`.
void renamePrefs(PrefsMap& prefs, const std::string& from, const std::string& to) {
  const std::string prefix = from + ".";
  for (auto it = prefs.begin(); it != prefs.end();) {
    if (it->second.tableName != from || !it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    Pref pref = std::move(it->second);
    it = prefs.erase(it);
    pref.tableName = to;
    prefs.emplace(to + "." + pref.columnName, std::move(pref));
  }
}

// The alias a new instance of `table` extends: that of the instance it is
// joined from, when that is a later instance of the same table.
std::string extendedAlias(const std::string& fromName, const std::string& fromTable,
                          const std::string& table) {
  return isAlias(fromName) && fromTable == table ? fromName : std::string();
}

}  // namespace

void loadJoins(Sheet& sheet) {
  if (!sheet.table) throw std::runtime_error("sheet has no table");
  db::Tx tx;
  TablePtr current = sheet.table;
  std::vector<std::string> names(sheet.joinOids.size() + 1);
  std::vector<TableInstance> instances(names.size());
  std::vector<int64_t> starts(sheet.joinOids.size());
  names[0] = current->fullName();
  instances[0].table = names[0];
  current->loadConstraints(&tx);
  for (size_t i = 0; i < sheet.joinOids.size(); ++i) {
    int64_t oid = sheet.joinOids[i];
    const ForeignKey* found = nullptr;
    size_t foundOn = 0;
    std::map<int64_t, ForeignKey> fkeys;
    // A join that names its start is looked up there alone; one saved
    // before joins did, on the earlier positions in order.
    size_t first = 0, last = i;
    if (i < sheet.joinFrom.size() && sheet.joinFrom[i] >= 0 &&
        sheet.joinFrom[i] <= static_cast<int64_t>(i)) {
      first = last = static_cast<size_t>(sheet.joinFrom[i]);
    }
    for (size_t k = first; k <= last && !found; ++k) {
      auto t = mustFind(instances[k].table);
      t->loadConstraints(&tx);
      fkeys = t->fkeys();
      auto it = fkeys.find(oid);
      if (it != fkeys.end()) {
        found = &it->second;
        foundOn = k;
      }
    }
    if (!found) {
      // Said to the user, under "This sheet cannot be shown as saved: ".
      throw std::runtime_error("the foreign key of its join " + std::to_string(i + 1) +
                               " (constraint " + std::to_string(oid) + ", from " +
                               instances[first].table +
                               ") is gone; choose the joins again under Tables & Joins");
    }
    current = mustFind(otherEnd(*found, instances[foundOn].table));
    std::vector<std::string> earlier(names.begin(), names.begin() + static_cast<ptrdiff_t>(i + 1));
    names[i + 1] =
        instanceName(earlier, current->fullName(), *found, i + 1,
                     extendedAlias(names[foundOn], instances[foundOn].table, current->fullName()));
    instances[i + 1] = {current->fullName(), joinText(found->sourceColNames, ","), foundOn};
    starts[i] = static_cast<int64_t>(foundOn);
    current->loadConstraints(&tx);
  }
  tx.commit();
  // A table renamed since the sheet was saved is named by its name now; its
  // columns' preferences, stored under the name it had, still apply to it
  // (one stored under the new name wins).
  if (sheet.tableNames.size() == names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (sheet.tableNames[i] != names[i])
        renamePrefs(sheet.prefsMap, sheet.tableNames[i], names[i]);
    }
  }
  sheet.tableNames = std::move(names);
  sheet.instances = std::move(instances);
  sheet.joinFrom = std::move(starts);
}

void layOutInstances(Sheet& sheet) {
  if (sheet.table && sheet.instances.size() != sheet.tableNames.size()) {
    try {
      loadJoins(sheet);
    } catch (const db::Error&) {
      throw;
    } catch (const std::runtime_error& e) {
      logf("joins of sheet {} do not load: {}", sheet.id, e.what());
    }
  }
}

std::expected<TablePtr, std::string> tableOfInstance(Sheet& sheet, const std::string& name) {
  layOutInstances(sheet);
  auto position = instancePosition(sheet, name);
  if (!position) return std::unexpected("Unrecognized table: " + name);
  auto table = TableMap::find(instanceTable(sheet, *position));
  if (!table) return std::unexpected("No such table: " + name);
  return table;
}

std::expected<void, std::string> setJoin(Sheet& sheet, int64_t fkeyIndex, int64_t oid,
                                         std::optional<int64_t> from) {
  logDebug("SetJoin({}, {}) called while JoinOids={} TableNames={}", fkeyIndex, oid,
           show(sheet.joinOids), show(sheet.tableNames));
  const int64_t joinCount = static_cast<int64_t>(sheet.joinOids.size());
  if (fkeyIndex < 0 || fkeyIndex > joinCount) {
    return std::unexpected("Invalid join position " + std::to_string(fkeyIndex));
  }
  // A sheet without a base table has no table that could hold the key.
  if (!sheet.tableNames.empty() && sheet.tableNames.size() != sheet.joinOids.size() + 1) {
    return std::unexpected("sheet joins are not loaded");
  }
  // The instances say which table each position shows and where each join
  // starts. A sheet whose joins no longer load keeps its names alone, and
  // its keys are looked up as before joins named their start.
  layOutInstances(sheet);
  const bool laidOut = sheet.instances.size() == sheet.tableNames.size();
  if (!laidOut) sheet.instances.clear();
  // The same key again without a start keeps the join as it is.
  if (!from && laidOut && fkeyIndex < joinCount && sheet.joinOids[fkeyIndex] == oid &&
      static_cast<size_t>(fkeyIndex) < sheet.joinFrom.size() && sheet.joinFrom[fkeyIndex] >= 0) {
    from = sheet.joinFrom[fkeyIndex];
  }
  if (from && (*from < 0 || *from > fkeyIndex)) {
    return std::unexpected("Invalid join start " + std::to_string(*from));
  }
  if (from && !laidOut) return std::unexpected("sheet joins are not loaded");
  sheet.joinFrom.resize(sheet.joinOids.size(), -1);
  if (fkeyIndex < joinCount &&
      (sheet.joinOids[fkeyIndex] != oid || (from && sheet.joinFrom[fkeyIndex] != *from))) {
    sheet.joinOids.resize(fkeyIndex + 1);
    sheet.joinFrom.resize(fkeyIndex + 1);
    sheet.tableNames.resize(fkeyIndex + 2);
    if (laidOut) sheet.instances.resize(fkeyIndex + 2);
  }
  // Without a start, the first position that holds the key, as a join
  // saved before starts were named is read back; only positions before the
  // new instance can hold it.
  const size_t first = from ? static_cast<size_t>(*from) : 0;
  const size_t last = from ? first : static_cast<size_t>(fkeyIndex);
  for (size_t k = first; k <= last && k < sheet.tableNames.size(); ++k) {
    // Before the instances are laid out an alias finds nothing here; its
    // table's first instance came before.
    auto t = TableMap::find(instanceTable(sheet, k));
    if (!t) continue;
    t->loadConstraints(nullptr);
    auto fkeys = t->fkeys();
    auto it = fkeys.find(oid);
    if (it == fkeys.end()) {
      logf("no such fkey {} in {}", oid, show(fkeys));
      continue;
    }
    if (fkeyIndex >= static_cast<int64_t>(sheet.joinOids.size())) {
      sheet.joinOids.push_back(0);
      sheet.joinFrom.push_back(-1);
      sheet.tableNames.emplace_back();
      if (laidOut) sheet.instances.emplace_back();
    }
    sheet.joinOids[fkeyIndex] = oid;
    sheet.joinFrom[fkeyIndex] = static_cast<int64_t>(k);
    const size_t position = static_cast<size_t>(fkeyIndex) + 1;
    const std::string joined = otherEnd(it->second, t->fullName());
    std::vector<std::string> earlier(sheet.tableNames.begin(),
                                     sheet.tableNames.begin() + static_cast<ptrdiff_t>(position));
    sheet.tableNames[position] =
        instanceName(earlier, joined, it->second, position,
                     extendedAlias(sheet.tableNames[k], t->fullName(), joined));
    if (laidOut) sheet.instances[position] = {joined, joinText(it->second.sourceColNames, ","), k};
    logDebug("Sheet now joins {}", show(sheet.tableNames));
    if (!saveSheet(sheet)) return std::unexpected(kChangedMeanwhile);
    mustFind(joined)->loadConstraints(nullptr);
    return {};
  }
  return std::unexpected("no such fkey " + std::to_string(oid));
}

std::expected<void, std::string> removeJoins(Sheet& sheet, int64_t fkeyIndex) {
  const int64_t joinCount = static_cast<int64_t>(sheet.joinOids.size());
  if (fkeyIndex < 0 || fkeyIndex > joinCount) {
    return std::unexpected("Invalid join position " + std::to_string(fkeyIndex));
  }
  if (fkeyIndex == joinCount) return {};  // the empty select of a join not yet chosen
  if (sheet.tableNames.size() != sheet.joinOids.size() + 1) {
    return std::unexpected("sheet joins are not loaded");
  }
  if (sheet.instances.size() == sheet.tableNames.size()) {
    sheet.instances.resize(static_cast<size_t>(fkeyIndex) + 1);
  } else {
    sheet.instances.clear();
  }
  sheet.joinOids.resize(static_cast<size_t>(fkeyIndex));
  if (sheet.joinFrom.size() > sheet.joinOids.size()) sheet.joinFrom.resize(sheet.joinOids.size());
  sheet.tableNames.resize(static_cast<size_t>(fkeyIndex) + 1);
  logf("Sheet now joins {}", show(sheet.tableNames));
  if (!saveSheet(sheet)) return std::unexpected(kChangedMeanwhile);
  return {};
}

std::vector<ForeignKey> joins(const Sheet& sheet) {
  std::vector<ForeignKey> out;
  out.reserve(sheet.joinOids.size());
  const bool laidOut = sheet.instances.size() == sheet.tableNames.size();
  for (size_t i = 0; i < sheet.joinOids.size(); ++i) {
    ForeignKey f;
    if (i + 1 < sheet.tableNames.size()) {
      if (auto t = TableMap::find(instanceTable(sheet, i + 1))) {
        auto fkeys = t->fkeys();
        auto it = fkeys.find(sheet.joinOids[i]);
        if (it != fkeys.end()) f = it->second;
      }
    }
    // Each end named by its instance, so a table met twice is told apart:
    // the key was found on instance `from`, and leads to instance i + 1.
    if (laidOut && !f.sourceTableName.empty()) {
      const TableInstance& from = sheet.instances[sheet.instances[i + 1].from];
      const bool fromIsSource = f.sourceTableName == from.table;
      const std::string& fromName = sheet.tableNames[sheet.instances[i + 1].from];
      f.sourceTableName = fromIsSource ? fromName : sheet.tableNames[i + 1];
      f.targetTableName = fromIsSource ? sheet.tableNames[i + 1] : fromName;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::vector<Column>> orderedCols(const Sheet& sheet, db::Tx* tx) {
  std::vector<std::vector<Column>> out;
  out.reserve(sheet.tableNames.size());
  for (size_t position = 0; position < sheet.tableNames.size(); ++position) {
    const std::string& name = sheet.tableNames[position];
    auto t = mustFind(instanceTable(sheet, position));
    // Columns with their key flags, read together: columns alone would lack
    // the flags while the table is being read again.
    t->loadConstraints(tx);
    std::vector<std::pair<int64_t, Column>> keyed;
    for (auto& [colName, col] : t->cols()) {
      auto pref = sheet.prefsMap.find(name + "." + colName);
      if (pref != sheet.prefsMap.end() && pref->second.hide) continue;
      int64_t prefIndex = pref == sheet.prefsMap.end() ? 0 : pref->second.index;
      keyed.emplace_back(prefIndex | col.index, col);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Column> cols;
    cols.reserve(keyed.size());
    for (auto& [_, c] : keyed) cols.push_back(std::move(c));
    out.push_back(std::move(cols));
  }
  dropUnreadable(sheet, out, tx);
  return out;
}

}  // namespace dbsheet
