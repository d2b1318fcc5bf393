/*
 * Builds SQL expression text without running it: both column makers quote the identifier first,
 * passing on escapeIdentifier's error, and only then wrap it.
 */
#include "sql/preview.h"

namespace dbsheet::sql {

// Pastes `quoted` in unchanged, so it must already be escaped.
std::string textOf(std::string_view quoted, std::string_view dataType) {
  if (dataType == "character") return "textin(bpcharout(" + std::string(quoted) + "))";
  if (dataType == "inet") return "textin(inet_out(" + std::string(quoted) + "))";
  return "CAST(" + std::string(quoted) + " AS text)";
}

std::expected<SafeSQL, std::string> makeTextColumn(std::string_view identifier,
                                                   std::string_view dataType) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  return SafeSQL{textOf(*quoted, dataType)};
}

std::expected<SafeSQL, std::string> makePreviewColumn(std::string_view identifier,
                                                      std::string_view dataType, bool isKey) {
  auto quoted = escapeIdentifier(identifier);
  if (!quoted) return std::unexpected(quoted.error());
  // Tested before bytea, so a binary key also comes whole.
  if (isKey) return SafeSQL{textOf(*quoted, dataType)};
  if (dataType == "bytea") {
    // A 20-byte value gives "20 " and 32 hex digits, so the length shows the cut.
    return SafeSQL{"octet_length(" + *quoted + ")::text || ' ' || encode(substr(" + *quoted +
                   ", 1, " + std::to_string(kPreviewBytes) + "), 'hex')"};
  }
  // Asks for 257 characters: a 256-character value returns 256, a longer one 257.
  return SafeSQL{"substr(" + textOf(*quoted, dataType) + ", 1, " +
                 std::to_string(kPreviewChars + 1) + ")"};
}

}  // namespace dbsheet::sql
