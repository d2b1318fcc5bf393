// The catalog: one shared Table record per user table of the database, with
// its columns, primary key and foreign keys (in both directions).
//
// TableMap is filled at start-up and read again whenever the list of tables
// matters (loadTables: the new-sheet dialog, a sheet on a table not known
// yet or known under another name). A table's columns and constraints are
// read the first time a request needs them and kept while the table's
// signature (what the catalog says of its columns, its constraints, the keys
// of other tables to it and the labels of its enum types, read by every
// sheet load in the statement it sends anyway) stays the same. Another
// process may change any of these at any time; the next sheet read sees it.
// A key names the table at its other end by oid, so a table renamed since
// is found under its new name. Tables are shared by all requests, so the
// lazily filled parts sit behind a per-table mutex and are handed out as
// copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

namespace dbsheet {

namespace db {
class Tx;
}

// What pg_class.relkind says a relation is; only these are listed.
enum class RelationKind {
  kTable,             // 'r'
  kPartitioned,       // 'p': the parent; its partitions are not listed
  kView,              // 'v'
  kMaterializedView,  // 'm'
};

class Table {
 public:
  Table(TableNames names, int64_t oid, RelationKind kind = RelationKind::kTable)
      : names_(std::move(names)), oid_(oid), kind_(kind) {}

  const TableNames& names() const { return names_; }
  std::string fullName() const { return names_.fullName(); }
  int64_t oid() const { return oid_; }
  RelationKind kind() const { return kind_; }
  // Why rows of this relation can be neither edited nor added here ("view",
  // "materialized view", "no primary key"), or empty when they can. A
  // missing primary key is known once the constraints are loaded.
  std::string readOnlyReason() const;

  // Copies of the lazily filled parts; empty until loaded. The keys' table
  // names are the registry's names now of the tables they join.
  bool hasPrimaryKey() const;
  std::map<std::string, Column> cols() const;
  std::map<int64_t, ForeignKey> fkeys() const;
  // The oids of the other tables the keys on and to this one join.
  std::vector<int64_t> relatedOids() const;

  // Fills Cols once. `tx` may be null: the load then runs in a transaction
  // of its own. Database errors throw db::Error.
  void loadCols(db::Tx* tx);
  // Fills Fkeys and the primary-key flags (and Cols) once.
  void loadConstraints(db::Tx* tx);
  // Compares `signature` (see kTableSignatureSQL) with the one seen last;
  // when it differs, columns and constraints are read again at their next
  // load (until then the copies hand out what was read before). Returns
  // true when they are to be read again.
  bool checkSignature(const std::string& signature);
  // Has columns and constraints read again at their next load.
  void forget();

 private:
  void loadColsLocked(db::Tx& tx);

  std::string readOnlyReasonLocked() const;
  // The table's reason, or why this one column cannot be written.
  std::string readOnlyReasonLocked(const Column& col) const;

  const TableNames names_;
  const int64_t oid_;
  const RelationKind kind_;
  mutable std::mutex mu_;  // guards everything below; held while loading
  bool colsLoaded_ = false;
  bool constraintsLoaded_ = false;
  bool hasPrimaryKey_ = false;
  std::string signature_;
  std::map<std::string, Column> cols_;
  std::map<int64_t, ForeignKey> fkeys_;
  // Per key (as fkeys_): the oids of its referencing and referenced tables.
  std::map<int64_t, std::pair<int64_t, int64_t>> fkeyOids_;
};

using TablePtr = std::shared_ptr<Table>;

// The process-wide registry of tables by full name.
namespace TableMap {
// The table of that full name, or null.
TablePtr find(const std::string& fullName);
// Every full name, ascending by byte value.
std::vector<std::string> names();
// The full name of the table with that oid, or empty.
std::string nameOfOid(int64_t oid);
// The table with that oid, or null.
TablePtr findOid(int64_t oid);
size_t size();
}  // namespace TableMap

// " (view)", " (materialized view)" or nothing: what the table list shows
// after the name of a relation of that kind.
std::string kindNote(RelationKind kind);

// Reads the list of user tables, views and materialized views into TableMap:
// new tables are added, tables that are gone (or were made anew under the
// same name) are dropped. Records of unchanged tables are kept. Database
// errors throw.
void loadTables();

// An SQL expression over a pg_class row aliased `c` that changes whenever
// what a Table record holds of it changes: its columns (added, dropped,
// renamed, retyped, made NOT NULL), its constraints (a primary key, unique
// constraint or foreign key added, dropped or made anew), the foreign keys
// of other tables to it, and the labels of its columns' enum types. Each
// part is the number of catalog rows and the newest transaction that wrote
// one of them, so a row dropped and one added both show.
extern const char* const kTableSignatureSQL;

// Forgets what was read of the tables related by a key to the table of
// oid `oid` (their keys name its columns): called when that table changed.
void forgetRelated(int64_t oid);

}  // namespace dbsheet
