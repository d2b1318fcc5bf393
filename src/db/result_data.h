// Inside a db::Result: the libpq result it owns and the text of every field
// found once, up front, so that reads are array lookups. Only db/ includes
// this (it brings in libpq).
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <vector>

#include "db/result.h"

namespace dbsheet::db {

struct Result::Data {
  // Takes `r` (a result that succeeded) and frees it when destroyed.
  explicit Data(PGresult* r);
  ~Data();
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  PGresult* pg;
  size_t rows;
  size_t cols;
  // Row by row. Text-format values never hold a NUL byte, so a field's
  // length is that of its C string. A NULL field reads as the empty text;
  // the callers that must tell it apart ask libpq (isNull).
  std::vector<const char*> texts;
};

}  // namespace dbsheet::db
