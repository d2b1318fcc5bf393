// Writing database cells by primary key, several in one transaction, with
// refusals said in plain words (sheets/refusal.h), and reading one back.
//
// Cell texts from the page: an empty text is NULL, and `""` (two quote
// marks and nothing else) is the empty text, so both can be typed.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbsheet {

namespace db {
class Tx;
}

// The value a typed cell text stands for: nullopt for NULL.
std::optional<std::string> typedValue(std::string_view typed);

// One cell of an existing row.
struct CellWrite {
  std::string table;  // full name
  std::string column;
  std::optional<std::string> value;         // nullopt: NULL
  std::map<std::string, std::string> keys;  // the row's whole primary key
  // Set for an undo: the value the page last saw in the cell. The write is
  // refused when the cell holds anything else now, so that a change made by
  // someone else since is never overwritten.
  std::optional<std::optional<std::string>> expected;
  // Set by the full-value editor: the md5 of the cell's text when it was
  // opened (inner nullopt: it was NULL). Refused as `expected` is, without
  // sending a megabyte value back to compare.
  std::optional<std::optional<std::string>> expectedDigest;
};

struct WriteRefusal {
  std::optional<size_t> index;  // the write refused; none when the commit was
  std::string plain;            // for the user
  std::string database;         // the database's own text; empty when not its refusal
};

// Writes all of `writes` in one transaction: all of them or, on the first
// refusal, none. A value for a json or jsonb column that is no JSON is
// refused before the database sees it, saying where the fault is. Each
// write must change exactly one row: one whose key matches several rows
// (the table's key changed since) or none (the row was deleted since, or a
// row-level security policy keeps the user from changing it) is refused,
// in words that say which.
std::expected<void, WriteRefusal> writeCells(const std::vector<CellWrite>& writes);
// writeCells in `tx`, which the caller commits (commitWrites) or drops.
std::expected<void, WriteRefusal> writeCells(const std::vector<CellWrite>& writes, db::Tx& tx);
// Commits `tx`; a deferred constraint that refuses it is a WriteRefusal
// without an index.
std::expected<void, WriteRefusal> commitWrites(db::Tx& tx);

// The cell's stored value as text (inner nullopt: NULL), or nullopt when the
// row is gone. Errors in the names throw.
std::optional<std::optional<std::string>> readCell(const std::string& table,
                                                   const std::string& column,
                                                   const std::map<std::string, std::string>& keys);

// A time typed into a timestamptz's picker (`typed`, no zone) with the
// offset the picker showed ("+02", "+05:30") where that offset is still the
// session zone's own for the new time; otherwise, or when either cannot be
// read, `typed` as it is. Why: the time alone is read in the session's zone,
// which in the hour a clock goes back means one of two instants, not always
// the one the user saw.
std::string withShownOffset(const std::string& typed, const std::string& offset);

}  // namespace dbsheet
