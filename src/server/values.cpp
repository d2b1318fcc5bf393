// A cell's whole value, one request each: the editor reads it, a save
// writes it under the md5 it was read with, a binary value goes out and
// comes in as a file. The grid only ever holds previews of long values
// (sheets/preview.h); these are the only ways to see or write them whole.

#include "server/values.h"

#include <cctype>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "db/catalog.h"
#include "sheets/cell_write.h"
#include "sheets/edit.h"
#include "sheets/instances.h"
#include "sheets/joins.h"
#include "sheets/values.h"
#include "views/sheet.h"
#include "views/values.h"

namespace dbsheet::server {

namespace {

// The cell a request names.
struct Target {
  std::string name;   // the table as the grid names it
  std::string table;  // its full name
  Column col;
  int64_t row = 0;
  Keys keys;
};

std::expected<Target, std::string> target(Sheet& sheet, const Request& req) {
  Target t;
  t.name = req.form.get("table_name");
  const std::string colName = req.form.get("col_name");
  auto found = tableOfInstance(sheet, t.name);
  if (!found) return std::unexpected(found.error());
  const TablePtr& table = *found;
  table->loadConstraints(nullptr);
  if (auto no = viewRefusal(*table, "edited")) return std::unexpected(*no);
  t.table = table->fullName();
  auto cols = table->cols();
  auto it = cols.find(colName);
  if (it == cols.end()) return std::unexpected("No such column: " + colName);
  t.col = it->second;
  auto row = getRow(req);
  if (!row) return std::unexpected(row.error());
  t.row = *row;
  for (const auto& [name, value] : req.form.fields()) {
    if (!name.starts_with("pk-")) continue;
    auto field = splitColumnField(std::string_view(name).substr(3));
    if (!field || field->first != t.name) continue;
    auto key = cols.find(field->second);
    if (key == cols.end() || !key->second.isPrimaryKey) {
      return std::unexpected("Not a key column of " + t.table + ": " + field->second);
    }
    t.keys[key->first] = value;
  }
  for (const auto& [name, col] : cols) {
    if (col.isPrimaryKey && !t.keys.contains(name)) {
      return std::unexpected("This row of " + t.table + " cannot be found: its key is missing");
    }
  }
  if (t.keys.empty()) return std::unexpected(t.table + " has no primary key to find the row by");
  return t;
}

// The md5 the editor opened the cell with; an empty one stands for NULL.
std::optional<std::string> expectedDigest(const Request& req) {
  std::string digest = req.form.get("expected_md5");
  if (digest.empty()) return std::nullopt;
  return digest;
}

// The write and the answer /save-cell and /cell-upload share: the cell's new
// control, or the refusal in words.
void saveValue(const Target& t, std::optional<std::string> value, const Request& req,
               Response& res) {
  // A write of a whole value is always made over the value it was opened on.
  if (!req.form.has("expected_md5")) {
    return writeError(res, "Not saved: open the cell again to see what it holds now.");
  }
  CellWrite w{t.table,
              t.col.name,
              std::move(value),
              t.keys,
              std::nullopt,
              std::optional<std::optional<std::string>>(std::in_place, expectedDigest(req))};
  if (auto done = writeCells({w}); !done) {
    logDebug("Failed to save {}.{}: {}", t.table, t.col.name, done.error().database);
    return writeError(res, "Not saved: " + done.error().plain + ".");
  }
  auto cell = readPreview(t.table, t.col, t.keys);
  if (!cell) return writeError(res, "Saved, but the row is gone since.");
  std::string out;
  views::tableCell(out, t.name, t.col, t.row, *cell, std::nullopt);
  writeHTML(res, std::move(out));
}

}  // namespace

void handleCellEditor(Sheet& sheet, Response& res, const Request& req) {
  auto t = target(sheet, req);
  if (!t) return writeError(res, t.error());
  auto stored = readStoredValue(t->table, t->col, t->keys);
  if (!stored) return writeError(res, "This row was deleted by someone else since.");
  views::EditorView v{t->name,         t->col.name,  t->col.dataType, t->row,        t->keys,
                      stored->notNull, stored->text, stored->digest,  stored->bytes, stored->start};
  // JSON is edited laid out on lines; what the column holds is kept as it
  // is when it does not read (a json column takes what PostgreSQL's parser
  // took, which this one may not).
  if (stored->notNull && (t->col.dataType == "json" || t->col.dataType == "jsonb")) {
    if (auto pretty = json::pretty(stored->text)) v.text = std::move(*pretty);
  }
  std::string out;
  views::cellEditor(out, v);
  writeHTML(res, std::move(out));
}

void handleSaveCell(Sheet& sheet, Response& res, const Request& req) {
  auto t = target(sheet, req);
  if (!t) return writeError(res, t.error());
  if (t->col.dataType == "bytea") {
    return writeError(res, "A binary value is replaced by uploading a file.");
  }
  saveValue(*t, typedValue(req.form.get("value")), req, res);
}

void handleCellDownload(Sheet& sheet, Response& res, const Request& req) {
  auto t = target(sheet, req);
  if (!t) return writeError(res, t.error());
  if (t->col.dataType != "bytea") return writeError(res, t->col.name + " holds no binary data.");
  auto bytes = readBytes(t->table, t->col.name, t->keys);
  if (!bytes) return writeError(res, "This row was deleted by someone else since.");
  if (!*bytes) return writeError(res, t->col.name + " is empty (NULL) in this row.");
  // A name from the cell's address; only characters that need no quoting.
  std::string file = t->table + "-" + t->col.name;
  for (const auto& [_, value] : t->keys) file += "-" + value;
  for (auto& c : file) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + file + ".bin\"");
  res.body = std::move(**bytes);
  res.set_header("Content-Type", "application/octet-stream");
}

void handleCellUpload(Sheet& sheet, Response& res, const Request& req) {
  auto t = target(sheet, req);
  if (!t) return writeError(res, t.error());
  if (t->col.dataType != "bytea") return writeError(res, t->col.name + " holds no binary data.");
  const std::string* file = nullptr;
  for (const auto& [name, content] : req.files) {
    if (name == "file") file = &content;
  }
  if (!file) return writeError(res, "Choose a file to upload.");
  saveValue(*t, byteaText(*file), req, res);
}

}  // namespace dbsheet::server
