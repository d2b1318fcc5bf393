/*
 * Builds the HTML for values too long or too binary to edit inside a grid cell, appending to a
 * string the caller owns. A preview is written in two steps: a head made once per column, then a
 * short tail for each cell that completes the same tag. The editor is one modal whose body and
 * footer both depend on whether the data type is bytea. Values taken from the arguments are
 * escaped on the way out, numbers excepted.
 */
#include "views/values.h"

#include "common/text.h"

namespace dbsheet::views {

namespace {

void hidden(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  appendEscaped(out, name);
  out += "\" value=\"";
  appendEscaped(out, value);
  out += "\">";
}

}  // namespace

// The result stops inside the open value attribute, so it is not valid markup until appendPreview
// adds the cell's text and closes the tag.
std::string previewHead(std::string_view tableName, const Column& col) {
  std::string out = "<input class=\"cell-preview\" readonly data-table-name=\"";
  appendEscaped(out, tableName);
  out += "\" data-col-name=\"";
  appendEscaped(out, col.name);
  out += col.dataType == "bytea"
             ? "\" title=\"Binary data: F2 or a double click opens it\" value=\""
             : "\" title=\"A long value, shown in part: F2 or a double click opens it whole\" "
               "value=\"";
  return out;
}

void appendPreview(std::string& out, std::string_view head, const Cell& cell) {
  out += head;
  appendEscaped(out, cell.value);
  out += "\" size=\"1\">";
}

void cellEditor(std::string& out, const EditorView& v) {
  const bool binary = v.dataType == "bytea";
  out +=
      "<div class=\"modal is-active\" id=\"cell-editor\"><div class=\"modal-background\" "
      "data-close></div><div class=\"modal-card cell-editor-card\"><header "
      "class=\"modal-card-head\"><p class=\"modal-card-title\">";
  appendEscaped(out, v.columnName);
  out += " <span class=\"tag\">";
  appendEscaped(out, v.dataType);
  out +=
      "</span></p><button class=\"delete\" aria-label=\"close\" data-close></button></header>"
      "<section class=\"modal-card-body\"><form id=\"cell-editor-form\" "
      "onsubmit=\"return false\">";
  hidden(out, "table_name", v.tableName);
  hidden(out, "col_name", v.columnName);
  hidden(out, "row", std::to_string(v.row));
  hidden(out, "expected_md5", v.digest);
  // One hidden field per key column, so a composite key sends all its parts.
  for (const auto& [name, value] : v.keys) {
    hidden(out, columnFieldName("pk-", v.tableName, name), value);
  }
  if (binary) {
    out += "<p class=\"cell-editor-size\">";
    if (!v.notNull) {
      out += "Empty (NULL).";
    } else {
      out += std::to_string(v.bytes) + (v.bytes == 1 ? " byte" : " bytes");
      out += ", starting <code>";
      appendEscaped(out, v.start);
      // Each byte takes two hex digits, so the ellipsis appears only when the start was cut: 40
      // bytes with 32 digits gives 80 > 32, while 3 bytes with 6 digits gives 6 > 6 and no
      // ellipsis.
      out += v.bytes * 2 > static_cast<int64_t>(v.start.size()) ? "…</code>" : "</code>";
    }
    out +=
        "</p><div class=\"field\"><label class=\"label\">Replace with a file</label>"
        "<input type=\"file\" name=\"file\" class=\"cell-editor-file\"></div>";
  } else {
    // The parser drops one newline right after the tag: this one, so that a
    // value's own first newline stays.
    out +=
        "<textarea name=\"value\" class=\"textarea cell-editor-text\" rows=\"16\" "
        "spellcheck=\"false\" placeholder=\"NULL\">\n";
    // An empty text that is not NULL is written as two quote characters, since a blank area stands
    // for NULL.
    appendEscaped(out, v.notNull && v.text.empty() ? std::string_view("\"\"") : v.text);
    out +=
        "</textarea><p class=\"help\">Empty saves NULL; <code>\"\"</code> saves the empty "
        "text.</p>";
  }
  // The form closes before the footer, so the buttons lie outside it and a click does not submit
  // it.
  out +=
      "</form><p class=\"cell-editor-error has-text-danger\" role=\"alert\"></p></section>"
      "<footer class=\"modal-card-foot\">";
  if (binary) {
    if (v.notNull) out += "<button class=\"button cell-editor-download\">Download</button>";
    out += "<button class=\"button is-primary cell-editor-upload\">Upload</button>";
  } else {
    out += "<button class=\"button is-primary cell-editor-save\">Save</button>";
  }
  out += "<button class=\"button\" data-close>Cancel</button></footer></div></div>";
}

}  // namespace dbsheet::views
