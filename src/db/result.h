// db::Result: what a statement returned, read in text form. Included
// through db/db.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbsheet::db {

// A query result. Cheap to copy (shared, immutable). Reads outside the
// result's rows and columns throw db::Error.
class Result {
 public:
  // The libpq result and an index of its fields; only db/ sees inside
  // (db/result_data.h).
  struct Data;

  Result() = default;  // no rows, no columns
  explicit Result(std::shared_ptr<const Data> data);

  size_t size() const;  // rows
  size_t columns() const;
  std::string columnName(size_t col) const;
  bool isNull(size_t row, size_t col) const;
  // The text of a field; empty for NULL. Valid while this Result (or a
  // copy of it) lives.
  std::string_view text(size_t row, size_t col) const;
  std::optional<std::string> value(size_t row, size_t col) const;
  // Typed reads; NULL into a number or a bool throws db::Error.
  int64_t getInt(size_t row, size_t col) const;
  double getDouble(size_t row, size_t col) const;
  bool getBool(size_t row, size_t col) const;
  // Arrays in text form; NULL reads as an empty list.
  std::vector<int64_t> getIntArray(size_t row, size_t col) const;
  std::vector<std::string> getTextArray(size_t row, size_t col) const;

 private:
  const Data& at(size_t row, size_t col) const;

  std::shared_ptr<const Data> d_;
};

}  // namespace dbsheet::db
