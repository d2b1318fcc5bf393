#include "sheets/instances.h"

#include <algorithm>

namespace dbsheet {

namespace {

// PostgreSQL cuts longer names to this many bytes, and two aliases cut to
// the same text would name one range twice.
constexpr size_t kMaxAliasBytes = 63;

// The table part of a full name: what PostgreSQL calls an unaliased table.
std::string_view rangeName(std::string_view fullName) {
  auto dot = fullName.find('.');
  return dot == std::string_view::npos ? fullName : fullName.substr(dot + 1);
}

// At most `bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

// A full name always has its schema part.
bool isAlias(const std::string& name) { return name.find('.') == std::string::npos; }

std::string instanceName(const std::vector<std::string>& earlier, const std::string& table,
                         const ForeignKey& via, size_t position, const std::string& fromAlias) {
  if (std::find(earlier.begin(), earlier.end(), table) == earlier.end()) return table;
  std::string alias = fromAlias.empty() ? std::string(rangeName(table)) : fromAlias;
  for (const auto& col : via.sourceColNames) alias += "~" + col;
  auto taken = [&](const std::string& name) {
    for (const auto& e : earlier) {
      if (e == name || (!isAlias(e) && rangeName(e) == name)) return true;
    }
    return false;
  };
  // Column names may hold anything; the alias may not.
  const bool usable = alias.size() <= kMaxAliasBytes &&
                      alias.find_first_of(std::string_view(". \"\0", 4)) == std::string::npos;
  if (usable && !taken(alias)) return alias;
  // The position is unique among the sheet's instances; the table part only
  // helps people read it.
  std::string suffix = "~" + std::to_string(position);
  std::string base(cut(rangeName(table), kMaxAliasBytes - suffix.size()));
  std::replace_if(
      base.begin(), base.end(), [](char c) { return c == ' ' || c == '"' || c == '.'; }, '_');
  return base + suffix;
}

std::string instanceTable(const Sheet& sheet, size_t position) {
  if (position < sheet.instances.size() && sheet.instances.size() == sheet.tableNames.size()) {
    return sheet.instances[position].table;
  }
  return position < sheet.tableNames.size() ? sheet.tableNames[position] : std::string();
}

std::optional<size_t> instancePosition(const Sheet& sheet, const std::string& name) {
  auto it = std::find(sheet.tableNames.begin(), sheet.tableNames.end(), name);
  if (it == sheet.tableNames.end()) return std::nullopt;
  return static_cast<size_t>(it - sheet.tableNames.begin());
}

std::vector<sql::FromTable> fromTables(const Sheet& sheet) {
  std::vector<sql::FromTable> out;
  out.reserve(sheet.tableNames.size());
  for (size_t i = 0; i < sheet.tableNames.size(); ++i) {
    std::string table = instanceTable(sheet, i);
    if (table == sheet.tableNames[i]) table.clear();
    out.push_back({sheet.tableNames[i], std::move(table)});
  }
  return out;
}

}  // namespace dbsheet
