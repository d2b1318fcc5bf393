// Results read through libpq's own accessors. A result is indexed once when
// it arrives: reading a field through PQgetvalue on every call would look
// the row up again each time, and the row SELECT of a grid reads each of
// its fields once or twice (its not-null flag, then its text).

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "db/arrays.h"
#include "db/error.h"
#include "db/result_data.h"

namespace dbsheet::db {

Result::Data::Data(PGresult* r)
    : pg(r), rows(static_cast<size_t>(PQntuples(r))), cols(static_cast<size_t>(PQnfields(r))) {
  texts.reserve(rows * cols);
  const int nrows = static_cast<int>(rows), ncols = static_cast<int>(cols);
  for (int row = 0; row < nrows; ++row) {
    for (int col = 0; col < ncols; ++col) texts.push_back(PQgetvalue(pg, row, col));
  }
}

Result::Data::~Data() { PQclear(pg); }

Result::Result(std::shared_ptr<const Data> data) : d_(std::move(data)) {}

const Result::Data& Result::at(size_t row, size_t col) const {
  if (!d_) throw Error(fmt::format("field {},{} out of range of an empty result", row, col));
  if (row >= d_->rows || col >= d_->cols) {
    throw Error(
        fmt::format("field {},{} out of range of a {}x{} result", row, col, d_->rows, d_->cols));
  }
  return *d_;
}

size_t Result::size() const { return d_ ? d_->rows : 0; }
size_t Result::columns() const { return d_ ? d_->cols : 0; }

std::string Result::columnName(size_t col) const {
  if (!d_ || col >= d_->cols) {
    throw Error(fmt::format("column {} out of range of a result of {} columns", col, columns()));
  }
  return PQfname(d_->pg, static_cast<int>(col));
}

bool Result::isNull(size_t row, size_t col) const {
  return PQgetisnull(at(row, col).pg, static_cast<int>(row), static_cast<int>(col)) != 0;
}

std::string_view Result::text(size_t row, size_t col) const {
  const Data& d = at(row, col);
  return d.texts[row * d.cols + col];
}

std::optional<std::string> Result::value(size_t row, size_t col) const {
  if (isNull(row, col)) return std::nullopt;
  return std::string(text(row, col));
}

// The typed reads below look at the text first: only an empty text can be
// NULL, and asking libpq costs more than the read itself.
int64_t Result::getInt(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into an integer");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) {
    throw Error("cannot scan \"" + std::string(t) + "\" into an integer");
  }
  return v;
}

double Result::getDouble(size_t row, size_t col) const {
  std::string t(text(row, col));
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into a number");
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') throw Error("cannot scan \"" + t + "\" into a number");
  return v;
}

bool Result::getBool(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) throw Error("cannot scan NULL into a boolean");
  return t == "t" || t == "true";
}

std::vector<int64_t> Result::getIntArray(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) return {};
  return parseIntArray(t);
}

std::vector<std::string> Result::getTextArray(size_t row, size_t col) const {
  auto t = text(row, col);
  if (t.empty() && isNull(row, col)) return {};
  return parseTextArray(t);
}

}  // namespace dbsheet::db
