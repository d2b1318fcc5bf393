/*
 * Reads one table cell by its row's primary key, and converts bytea values to and from hex text.
 * The three readers share names(), which quotes the table and column and turns the key map into a
 * parameterised WHERE; one SELECT follows, and a result of other than one row becomes nullopt.
 * readPreview also turns bad names and a failed query into nullopt, while the other two let the
 * exceptions from names() through.
 */
#include "sheets/values.h"

#include <stdexcept>

#include "db/db.h"
#include "sheets/preview.h"
#include "sql/builder.h"
#include "sql/preview.h"

namespace dbsheet {

namespace {

struct Names {
  std::string table, column, where;
  db::Params params;
};

// Quoted names and "WHERE k1 = $1 AND ..." for the row.
Names names(const std::string& table, const std::string& column, const Keys& keys) {
  // Without a key the WHERE would be empty and the SELECT would read the whole table.
  if (keys.empty()) throw std::runtime_error("no key for a row of " + table);
  Names n;
  auto t = sql::escapeIdentifier(table);
  auto c = sql::escapeIdentifier(column);
  if (!t || !c) throw std::runtime_error(!t ? t.error() : c.error());
  n.table = std::move(*t);
  n.column = std::move(*c);
  for (const auto& [name, value] : keys) {
    auto k = sql::escapeIdentifier(name);
    if (!k) throw std::runtime_error(k.error());
    n.params.emplace_back(value);
    // The value is already in params, so its size is the 1-based placeholder number: keys a and b
    // give WHERE "a" = $1 AND "b" = $2.
    n.where +=
        (n.where.empty() ? " WHERE " : " AND ") + *k + " = $" + std::to_string(n.params.size());
  }
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<StoredValue> readStoredValue(const std::string& table, const Column& col,
                                           const Keys& keys) {
  Names n = names(table, col.name, keys);
  const std::string text = "CAST(" + n.column + " AS text)";
  // A bytea is never shown as text: its size and first bytes do.
  const bool binary = col.dataType == "bytea";
  // Both forms return the same five columns, so the reads by index below fit either. The digest
  // covers a bytea's whole text form, though at most 64 bytes (128 hex digits) come back.
  std::string select =
      binary ? "SELECT " + n.column + " IS NOT NULL, '', md5(" + text + "), octet_length(" +
                   n.column + "), encode(substr(" + n.column + ", 1, 64), 'hex')"
             : "SELECT " + n.column + " IS NOT NULL, " + text + ", md5(" + text + "), 0, ''";
  auto r = db::exec(select + " FROM " + n.table + n.where, n.params);
  if (r.size() != 1) return std::nullopt;
  StoredValue v;
  v.notNull = r.getBool(0, 0);
  // For NULL the digest and length are NULL too, so the defaults stand.
  if (!v.notNull) return v;
  v.text = std::string(r.text(0, 1));
  v.digest = std::string(r.text(0, 2));
  v.bytes = r.getInt(0, 3);
  v.start = std::string(r.text(0, 4));
  return v;
}

std::optional<Cell> readPreview(const std::string& table, const Column& col, const Keys& keys) {
  Names n;
  try {
    n = names(table, col.name, keys);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  auto preview = sql::makePreviewColumn(table + "." + col.name, col.dataType, col.isPrimaryKey);
  if (!preview) return std::nullopt;
  auto r = db::attempt(
      "SELECT " + preview->raw + ", " + n.column + " IS NOT NULL FROM " + n.table + n.where,
      n.params);
  if (!r || r->size() != 1) return std::nullopt;
  const bool notNull = r->getBool(0, 1);
  return previewCell(notNull ? r->text(0, 0) : std::string_view(), notNull, col);
}

std::optional<std::optional<std::string>> readBytes(const std::string& table,
                                                    const std::string& column, const Keys& keys) {
  Names n = names(table, column, keys);
  auto r = db::exec("SELECT CAST(" + n.column + " AS text) FROM " + n.table + n.where, n.params);
  if (r.size() != 1) return std::nullopt;
  // A bare nullopt here would be the outer one, which means the row is gone.
  if (r.isNull(0, 0)) return std::optional<std::string>();
  auto bytes = fromByteaText(r.text(0, 0));
  if (!bytes) throw std::runtime_error("not a bytea text form: " + table + "." + column);
  return bytes;
}

std::string byteaText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  // Unsigned, because a negative char would index before kHex; 0x1b gives "1" then "b".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> fromByteaText(std::string_view text) {
  // An even size guarantees that text[i + 1] exists; "\x" alone passes and yields an empty string.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace dbsheet
