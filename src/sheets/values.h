// One cell's whole value, read and written by the row's primary key: what
// the full-value editor shows, a binary value downloaded or uploaded, and a
// written cell read back as the grid shows it (its preview).
//
// The editor's writes carry the md5 of the text it showed (CellWrite::
// expectedDigest): a value someone else changed meanwhile is refused, and
// a preview can never stand in for the value it was cut from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace dbsheet {

using Keys = std::map<std::string, std::string>;  // a row's whole primary key

struct StoredValue {
  bool notNull = false;
  std::string text;    // the text form; a bytea's is not read (see bytes)
  std::string digest;  // md5 of the text form; empty for NULL
  int64_t bytes = 0;   // octet_length of a bytea
  std::string start;   // a bytea's first bytes, in hex
};

// The cell `col` of `table` (full name) in the row with `keys`; nullopt
// when the row is gone. Names that are not the table's throw.
std::optional<StoredValue> readStoredValue(const std::string& table, const Column& col,
                                           const Keys& keys);

// The cell as the grid shows it (previewCell); nullopt when the row is gone
// or the names or keys do not name one.
std::optional<Cell> readPreview(const std::string& table, const Column& col, const Keys& keys);

// A bytea cell's bytes; outer nullopt when the row is gone, inner when NULL.
std::optional<std::optional<std::string>> readBytes(const std::string& table,
                                                    const std::string& column, const Keys& keys);

// The bytea text form of `bytes`: "\x" and two hex digits per byte.
std::string byteaText(std::string_view bytes);

// The bytes of a bytea text form in hex ("\x0a1b"), or nullopt.
std::optional<std::string> fromByteaText(std::string_view text);

}  // namespace dbsheet
