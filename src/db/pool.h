// The process-wide connection pool (opened by db::Open). Internal to db/.
#pragma once

#include <memory>
#include <string_view>

#include "db/connection.h"

namespace dbsheet::db {

// Borrows a pooled connection (or a new one) for one scope and gives it
// back afterwards, unless it broke. Throws db::Error when the pool is not
// open or no connection can be made.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn& conn() { return *c_; }
  // The connection was lost: it and every idle one are dropped (they were
  // most likely opened before the same server restart).
  void markBroken() { broken_ = true; }

 private:
  std::unique_ptr<Conn> c_;
  bool broken_ = false;
};

// Whether `sql` is run as a named statement: with
// DBSHEET_PREPARED_STATEMENTS=on, statements on the metadata schema.
bool worthPreparing(std::string_view sql);

}  // namespace dbsheet::db
