// Reads the PostgreSQL catalog into Table records.
//
// loadTables lists every user table once at start-up. A table's columns and
// constraints are read by the first request that needs them, under the
// table's own mutex, so concurrent first uses wait for one load instead of
// racing. Loading a table's constraints costs at most four statements:
// primary key, foreign keys, the names of every attribute of the related
// tables in one go, and the columns.

#include "db/catalog.h"

#include <fmt/format.h>

#include <shared_mutex>

#include "common/log.h"
#include "common/show.h"
#include "db/db.h"

namespace dbsheet {

namespace {

std::shared_mutex registryMu;
std::map<std::string, TablePtr> registry;
std::map<int64_t, TablePtr> registryByOid;  // the same records by oid

struct RawFkey {
  int64_t oid = 0;
  int64_t conrelid = 0;
  int64_t confrelid = 0;
  std::vector<int64_t> conkey;
  std::vector<int64_t> confkey;
};

// Runs `body` with the caller's transaction or one of its own.
template <typename F>
void withTx(db::Tx* tx, F&& body) {
  if (tx) {
    body(*tx);
    return;
  }
  db::Tx own;
  body(own);
  own.commit();
}

}  // namespace

namespace TableMap {

TablePtr find(const std::string& fullName) {
  std::shared_lock lock(registryMu);
  auto it = registry.find(fullName);
  return it == registry.end() ? nullptr : it->second;
}

std::vector<std::string> names() {
  std::shared_lock lock(registryMu);
  std::vector<std::string> out;
  out.reserve(registry.size());
  for (auto& [name, _] : registry) out.push_back(name);
  return out;
}

std::string nameOfOid(int64_t oid) {
  std::shared_lock lock(registryMu);
  auto it = registryByOid.find(oid);
  return it == registryByOid.end() ? std::string() : it->second->fullName();
}

TablePtr findOid(int64_t oid) {
  std::shared_lock lock(registryMu);
  auto it = registryByOid.find(oid);
  return it == registryByOid.end() ? nullptr : it->second;
}

size_t size() {
  std::shared_lock lock(registryMu);
  return registry.size();
}

}  // namespace TableMap

std::string kindNote(RelationKind kind) {
  switch (kind) {
    case RelationKind::kView:
      return " (view)";
    case RelationKind::kMaterializedView:
      return " (materialized view)";
    default:
      return "";
  }
}

void loadTables() {
  // Tables, partitioned tables, views and materialized views. A partition is
  // reached through its parent (pagila has dozens of them per table), so it
  // is not listed on its own.
  auto r = db::exec(
      "SELECT c.relname, n.nspname, c.oid, c.relkind"
      " FROM pg_catalog.pg_class c"
      " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
      " WHERE c.relkind IN ('r', 'p', 'v', 'm')"
      " AND NOT c.relispartition"
      " AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'gridmeta')");
  auto kindOf = [](std::string_view relkind) {
    if (relkind == "p") return RelationKind::kPartitioned;
    if (relkind == "v") return RelationKind::kView;
    if (relkind == "m") return RelationKind::kMaterializedView;
    return RelationKind::kTable;
  };
  size_t count;
  {
    std::unique_lock lock(registryMu);
    std::map<std::string, TablePtr> fresh;
    std::map<int64_t, TablePtr> freshByOid;
    for (size_t i = 0; i < r.size(); ++i) {
      TableNames names{std::string(r.text(i, 1)), std::string(r.text(i, 0))};
      auto name = names.fullName();
      auto existing = registry.find(name);
      // Keep the record other requests may already share when it is the same table.
      if (existing != registry.end() && existing->second->oid() == r.getInt(i, 2)) {
        fresh.emplace(name, existing->second);
        freshByOid.emplace(existing->second->oid(), existing->second);
        continue;
      }
      auto made = std::make_shared<Table>(std::move(names), r.getInt(i, 2), kindOf(r.text(i, 3)));
      freshByOid[made->oid()] = made;
      fresh[name] = std::move(made);
    }
    registry = std::move(fresh);
    registryByOid = std::move(freshByOid);
    count = registry.size();
  }
  logf("Retrieved {} Tables", count);
}

// Constraints are found through pg_depend, indexed by the object depended
// on: a table's own constraints depend on its columns, and so does a foreign
// key of another table that references them (pg_constraint has no index on
// confrelid). An enum column's labels are the rows of pg_enum of its type,
// or of the type a domain over it stands for.
const char* const kTableSignatureSQL =
    "(SELECT count(*) FILTER (WHERE NOT a.attisdropped) || '/' || max(a.xmin::text::bigint)"
    " || '/' || (SELECT count(*) || '/' || coalesce(max(d.xmin::text::bigint), 0)"
    " FROM pg_catalog.pg_depend d WHERE d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass"
    " AND d.refobjid = c.oid AND d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass)"
    " || '/' || (SELECT count(*) || '/' || coalesce(max(e.xmin::text::bigint), 0)"
    " FROM pg_catalog.pg_enum e WHERE e.enumtypid IN (SELECT CASE WHEN t.typtype = 'd'"
    " THEN t.typbasetype ELSE t.oid END FROM pg_catalog.pg_attribute u"
    " JOIN pg_catalog.pg_type t ON t.oid = u.atttypid"
    " WHERE u.attrelid = c.oid AND u.attnum > 0 AND NOT u.attisdropped"
    " AND t.typtype IN ('e', 'd')))"
    " FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0)";

bool Table::checkSignature(const std::string& signature) {
  std::lock_guard lock(mu_);
  if (signature == signature_) return false;
  // The first signature seen is taken as it is unless something was read
  // before it, which may be older.
  bool stale = colsLoaded_ || constraintsLoaded_;
  signature_ = signature;
  if (!stale) return false;
  logf("The catalog entries of {} changed; reading them again", fullName());
  // What was read stays readable until the next load replaces it: another
  // request may be between its load and its reads right now.
  colsLoaded_ = constraintsLoaded_ = false;
  return true;
}

void Table::forget() {
  std::lock_guard lock(mu_);
  colsLoaded_ = constraintsLoaded_ = false;
}

std::string Table::readOnlyReason() const {
  std::lock_guard lock(mu_);
  return readOnlyReasonLocked();
}

std::string Table::readOnlyReasonLocked() const {
  if (kind_ == RelationKind::kView) return "view";
  if (kind_ == RelationKind::kMaterializedView) return "materialized view";
  if (constraintsLoaded_ && !hasPrimaryKey_) return std::string(Column::kNoPrimaryKey);
  return "";
}

std::string Table::readOnlyReasonLocked(const Column& col) const {
  std::string reason = readOnlyReasonLocked();
  // A key cell is never edited in place and carries its row's key, so it
  // keeps its control whatever the database does with its value.
  if (reason.empty() && col.generated && !col.isPrimaryKey) reason = Column::kGenerated;
  return reason;
}

bool Table::hasPrimaryKey() const {
  std::lock_guard lock(mu_);
  return hasPrimaryKey_;
}

std::map<std::string, Column> Table::cols() const {
  std::lock_guard lock(mu_);
  return cols_;
}

std::map<int64_t, ForeignKey> Table::fkeys() const {
  std::lock_guard lock(mu_);
  auto out = fkeys_;
  // The other end by its name now: a table renamed since the keys were
  // read is the same table under another name.
  for (auto& [oid, fkey] : out) {
    auto ends = fkeyOids_.find(oid);
    if (ends == fkeyOids_.end()) continue;
    if (ends->second.first != oid_) {
      if (auto name = TableMap::nameOfOid(ends->second.first); !name.empty()) {
        fkey.sourceTableName = std::move(name);
      }
    }
    if (ends->second.second != oid_) {
      if (auto name = TableMap::nameOfOid(ends->second.second); !name.empty()) {
        fkey.targetTableName = std::move(name);
      }
    }
  }
  return out;
}

std::vector<int64_t> Table::relatedOids() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& [_, ends] : fkeyOids_) {
    for (int64_t oid : {ends.first, ends.second}) {
      if (oid != oid_) out.push_back(oid);
    }
  }
  return out;
}

void forgetRelated(int64_t oid) {
  auto table = TableMap::findOid(oid);
  if (!table) return;
  for (int64_t other : table->relatedOids()) {
    if (auto t = TableMap::findOid(other)) t->forget();
  }
}

void Table::loadCols(db::Tx* tx) {
  std::lock_guard lock(mu_);
  if (colsLoaded_) return;
  withTx(tx, [&](db::Tx& t) { loadColsLocked(t); });
}

void Table::loadColsLocked(db::Tx& tx) {
  if (colsLoaded_) return;
  // Every user shares what is read here, and information_schema shows each
  // role only the columns it may use.
  db::OwnRole own;
  // The signature comes with the columns, from the same snapshot.
  // information_schema.columns leaves materialized views out: theirs come
  // from pg_attribute, typed as format_type names them (the same words as
  // data_type for the built-in types).
  auto r =
      kind_ == RelationKind::kMaterializedView
          ? tx.exec(std::string("SELECT a.attname \"name\""
                                ", NOT a.attnotnull isnullable"
                                ", pg_catalog.format_type(a.atttypid, NULL) datatype"
                                ", a.attnum \"index\""
                                ", (SELECT ") +
                        kTableSignatureSQL +
                        " FROM pg_catalog.pg_class c WHERE c.oid = $1)"
                        ", (SELECT array_agg(e.enumlabel::text ORDER BY e.enumsortorder)"
                        " FROM pg_catalog.pg_enum e WHERE e.enumtypid = a.atttypid) labels"
                        ", false \"generated\""
                        ", pg_catalog.format_type(a.atttypid, NULL) typename"
                        ", false hasdefault"
                        " FROM pg_catalog.pg_attribute a"
                        " WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped",
                    {oid_})
          : tx.exec(
                std::string("SELECT column_name \"name\""
                            ", is_nullable = 'YES' isnullable"
                            ", data_type datatype"
                            ", ordinal_position \"index\""
                            ", (SELECT ") +
                    kTableSignatureSQL +
                    " FROM pg_catalog.pg_class c WHERE c.oid = $3)"
                    // An enum's labels, for the grid's choice of values.
                    ", (SELECT array_agg(e.enumlabel::text ORDER BY e.enumsortorder)"
                    " FROM pg_catalog.pg_enum e"
                    " JOIN pg_catalog.pg_type t ON t.oid = e.enumtypid"
                    " JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace"
                    " WHERE t.typname = udt_name AND n.nspname = udt_schema) labels"
                    // Values PostgreSQL computes and refuses to take.
                    ", is_generated = 'ALWAYS' OR identity_generation IS NOT DISTINCT FROM 'ALWAYS'"
                    " \"generated\""
                    // What USER-DEFINED and ARRAY stand for, in messages.
                    ", (SELECT pg_catalog.format_type(a.atttypid, NULL) FROM "
                    "pg_catalog.pg_attribute a"
                    " WHERE a.attrelid = $3 AND a.attname = column_name) typename"
                    // What a new row may leave out (the new-row form's marks).
                    ", column_default IS NOT NULL OR is_identity = 'YES' OR is_generated = 'ALWAYS'"
                    " hasdefault"
                    " FROM information_schema.columns"
                    " WHERE table_name = $1"
                    " AND table_schema = $2",
                {names_.tableName, names_.schemaName, oid_});
  signature_ = r.size() > 0 ? std::string(r.text(0, 4)) : std::string();
  logDebug("Retrieved {} columns from {}", r.size(), fullName());
  std::map<std::string, Column> cols;
  for (size_t i = 0; i < r.size(); ++i) {
    Column c;
    c.name = std::string(r.text(i, 0));
    c.isNullable = r.getBool(i, 1);
    c.dataType = std::string(r.text(i, 2));
    c.index = r.getInt(i, 3);
    c.enumLabels = r.getTextArray(i, 5);
    c.generated = r.getBool(i, 6);
    c.typeName = std::string(r.text(i, 7));
    c.hasDefault = r.getBool(i, 8);
    c.readOnly = readOnlyReasonLocked(c);
    cols[c.name] = std::move(c);
  }
  cols_ = std::move(cols);
  colsLoaded_ = true;
}

namespace {

// Attribute names by (relation oid, attribute number).
using AttributeNames = std::map<std::pair<int64_t, int64_t>, std::string>;

// The attribute numbers of `oid`'s primary key (empty when it has none),
// and the table's signature before any of its constraints are read: one
// taken after them could already count a key added meanwhile that they
// lack, which would then never be read.
std::pair<std::vector<int64_t>, std::string> readPrimaryKey(db::Tx& t, int64_t oid) {
  auto pk = t.exec(std::string("SELECT (SELECT ") + kTableSignatureSQL +
                       " FROM pg_catalog.pg_class c WHERE c.oid = $1),"
                       " (SELECT conkey FROM pg_catalog.pg_constraint"
                       " WHERE conrelid = $1 AND contype = 'p')",
                   {oid});
  return {pk.isNull(0, 1) ? std::vector<int64_t>{} : pk.getIntArray(0, 1),
          std::string(pk.text(0, 0))};
}

// The foreign keys on and to `oid` (named `name` in the log).
std::vector<RawFkey> readForeignKeys(db::Tx& t, int64_t oid, const std::string& name) {
  // A key on or to a partitioned table is copied to each partition
  // (conparentid names the original); the copies are not joins of their own.
  auto fr = t.exec(R"(SELECT oid, conrelid, confrelid, conkey, confkey
FROM pg_catalog.pg_constraint
WHERE (conrelid = $1 OR confrelid = $1)
AND contype = 'f'
AND conparentid = 0)",
                   {oid});
  std::vector<RawFkey> raw;
  raw.reserve(fr.size());
  std::string printed = "[";
  for (size_t i = 0; i < fr.size(); ++i) {
    RawFkey k{fr.getInt(i, 0), fr.getInt(i, 1), fr.getInt(i, 2), fr.getIntArray(i, 3),
              fr.getIntArray(i, 4)};
    if (i) printed += ' ';
    printed += fmt::format("{{Oid:{} Conrelid:{} Confrelid:{} Conkey:{} Confkey:{}}}", k.oid,
                           k.conrelid, k.confrelid, show(k.conkey), show(k.confkey));
    raw.push_back(std::move(k));
  }
  printed += "]";
  logDebug("Retrieved {} fkeys relating to {} ({}): {}", raw.size(), name, oid, printed);
  return raw;
}

// The attribute names of `oid` and of every table its keys relate it to.
AttributeNames readAttributeNames(db::Tx& t, int64_t oid, const std::vector<RawFkey>& keys) {
  // Every relation list entry is an integer read from the catalog.
  std::string rels = std::to_string(oid);
  for (const auto& k : keys)
    rels += "," + std::to_string(k.conrelid) + "," + std::to_string(k.confrelid);
  std::string attrSQL = fmt::format(R"(SELECT attrelid, attnum, attname
FROM pg_catalog.pg_attribute
WHERE attrelid IN ({}))",
                                    rels);
  logDebug("Executing: {}", attrSQL);
  auto ar = t.exec(attrSQL);
  AttributeNames names;
  for (size_t i = 0; i < ar.size(); ++i) {
    names[{ar.getInt(i, 0), ar.getInt(i, 1)}] = std::string(ar.text(i, 2));
  }
  return names;
}

// The joins of the table `name` (oid `oid`) by constraint oid, column names
// filled in from `names`.
std::map<int64_t, ForeignKey> buildForeignKeys(
    const std::vector<RawFkey>& keys, AttributeNames& names, int64_t oid, const std::string& name,
    std::map<int64_t, std::pair<int64_t, int64_t>>& ends) {
  std::map<int64_t, ForeignKey> fkeys;
  ends.clear();
  for (const auto& k : keys) {
    ForeignKey f;
    if (k.conrelid == oid) {
      f.sourceTableName = name;
      f.targetTableName = TableMap::nameOfOid(k.confrelid);
    } else if (k.confrelid == oid) {
      f.targetTableName = name;
      f.sourceTableName = TableMap::nameOfOid(k.conrelid);
    } else {
      throw db::Error("SQL WHERE clause violated -- unexpected table oid");
    }
    for (int64_t n : k.conkey) f.sourceColNames.push_back(names[{k.conrelid, n}]);
    for (int64_t n : k.confkey) f.targetColNames.push_back(names[{k.confrelid, n}]);
    // A key whose other table is not in the registry (it lies in an excluded
    // schema, or was created after start-up) cannot be joined; leave it out
    // rather than making every sheet on this table fail.
    if (f.sourceTableName.empty()) {
      logf("Unexpected source table oid {} on {} ({})", k.conrelid, name, oid);
      continue;
    }
    if (f.targetTableName.empty()) {
      logf("Unexpected target table oid {} on {} ({})", k.confrelid, name, oid);
      continue;
    }
    fkeys[k.oid] = std::move(f);
    ends[k.oid] = {k.conrelid, k.confrelid};
  }
  return fkeys;
}

}  // namespace

void Table::loadConstraints(db::Tx* tx) {
  std::lock_guard lock(mu_);
  if (constraintsLoaded_) return;
  const std::string name = fullName();
  logDebug("Loading constraints for table {} ({})", name, oid_);
  withTx(tx, [&](db::Tx& t) {
    const auto [pkCols, before] = readPrimaryKey(t, oid_);
    const std::vector<RawFkey> keys = readForeignKeys(t, oid_, name);
    AttributeNames names = readAttributeNames(t, oid_, keys);
    loadColsLocked(t);
    signature_ = before;

    for (int64_t num : pkCols) {
      auto attname = names.find({oid_, num});
      if (attname == names.end()) continue;
      auto col = cols_.find(attname->second);
      if (col != cols_.end()) col->second.isPrimaryKey = true;
    }
    hasPrimaryKey_ = !pkCols.empty();
    if (hasPrimaryKey_) {
      logDebug("Retrieved primary key for {}", name);
    } else {
      logDebug("No primary key for {}", name);
    }

    fkeys_ = buildForeignKeys(keys, names, oid_, name, fkeyOids_);
    constraintsLoaded_ = true;
    for (auto& [_, col] : cols_) col.readOnly = readOnlyReasonLocked(col);
  });
}

}  // namespace dbsheet
