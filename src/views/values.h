// The markup of long and binary values: the grid's preview of a value it
// holds only the start of, and the editor that shows a whole value
// (static/values.js opens, saves and closes it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/types.h"

namespace dbsheet::views {

// The part of a preview control that depends only on its column: built once
// per column, as the grid's other cell templates are.
std::string previewHead(std::string_view tableName, const Column& col);

// A cell that holds only a preview (cell.preview): a read-only field showing
// it, class "cell-preview", with data-table-name and data-col-name. It has
// no name, so nothing the page sends can carry the preview as a value.
void appendPreview(std::string& out, std::string_view head, const Cell& cell);

struct EditorView {
  std::string tableName;  // as the grid names it (an alias for a table joined again)
  std::string columnName;
  std::string dataType;
  int64_t row = 0;                          // grid row of the cell
  std::map<std::string, std::string> keys;  // the row's primary key
  bool notNull = false;
  std::string text;    // what the text area holds (JSON laid out); unused for bytea
  std::string digest;  // the md5 the save expects; empty for NULL
  int64_t bytes = 0;   // bytea: its size
  std::string start;   // bytea: its first bytes in hex
};

// The editor, a Bulma modal with id "cell-editor": a form of the cell's
// address and expected digest, then for bytea its size, first bytes, a
// Download button and a file field to upload; for anything else a text
// area with the whole value (NULL empty, the empty text as "").
void cellEditor(std::string& out, const EditorView& v);

}  // namespace dbsheet::views
