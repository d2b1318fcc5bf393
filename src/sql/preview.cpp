/*
 * Turns one column into the SQL expression for its grid cell; a failed identifier quoting returns
 * its error before any SQL is built.
 */
#include "sql/preview.h"

namespace dbsheet::sql {

std::expected<SafeSQL, std::string> makePreviewColumn(std::string_view identifier,
                                                      std::string_view dataType, bool isKey) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  // Tested before bytea, so a binary key is also cast whole, never cut.
  if (isKey) return SafeSQL{"CAST(" + *quoted + " AS text)"};
  if (dataType == "bytea") {
    return SafeSQL{"octet_length(" + *quoted + ")::text || ' ' || encode(substr(" + *quoted +
                   ", 1, " + std::to_string(kPreviewBytes) + "), 'hex')"};
  }
  return SafeSQL{"substr(CAST(" + *quoted + " AS text), 1, " + std::to_string(kPreviewChars + 1) +
                 ")"};
}

}  // namespace dbsheet::sql
