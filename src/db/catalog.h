// The catalog: one shared Table record per user table of the database, with
// its columns, primary key and foreign keys (in both directions).
//
// TableMap is filled at start-up and read again whenever the list of tables
// matters (loadTables: the new-sheet dialog, a sheet on a table not known
// yet). A table's columns and constraints are read the first time a request
// needs them and kept while the table's signature (its columns as the
// catalog has them now, read by every sheet load in the statement it sends
// anyway) stays the same. Tables are shared by all requests, so the lazily
// filled parts sit behind a per-table mutex and are handed out as copies.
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

  // Copies of the lazily filled parts; empty until loaded.
  bool hasPrimaryKey() const;
  std::map<std::string, Column> cols() const;
  std::map<int64_t, ForeignKey> fkeys() const;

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
// the table's columns change (added, dropped, renamed, retyped): the number
// of its columns and the newest transaction that wrote one of them.
extern const char* const kTableSignatureSQL;

}  // namespace dbsheet
