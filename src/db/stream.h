// Reading a result too large to hold: a cursor declared in a read-only
// transaction on one pooled connection, fetched from in batches. The
// connection stays with the cursor until it is destroyed; destroying it
// rolls the transaction back, which closes the cursor and returns the
// connection to the pool (or drops it when it broke), however far the
// reading got.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "db/db.h"

namespace dbsheet::db {

class Cursor {
 public:
  // Begins the transaction and declares the cursor for `select`, planned
  // to be read to its end (a single
  // SELECT, without a trailing ";"). The database's refusal of it (a column
  // dropped meanwhile, a filter it cannot read) comes back as a value; a
  // lost connection throws.
  static std::expected<std::unique_ptr<Cursor>, Error> open(std::string_view select,
                                                            const Params& params = {});

  // The next rows, at most `rows` of them (at least 1); an empty result once
  // every row was read. Any failure throws db::Error: the rows before it
  // were already handed out, so there is nothing to return instead.
  Result fetch(size_t rows);

  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

 private:
  Cursor() = default;
  Tx tx_;
};

}  // namespace dbsheet::db
