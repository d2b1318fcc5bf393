// Handlers of a single cell's whole value (values.cpp): the full-value
// editor, and a binary value downloaded or uploaded. Every request names
// the cell as /set-cell does: table_name (the grid's name of the table),
// col_name, row (the grid row) and the row's key fields "pk-<table> <col>".
#pragma once

#include "server/server.h"

namespace dbsheet::server {

// GET /cell: the editor (views::cellEditor) with the whole value and the
// md5 a save must find. Reads only.
void handleCellEditor(Sheet& sheet, Response& res, const Request& req);

// POST /save-cell: writes "value" (typedValue) when the cell's md5 is still
// "expected_md5" (empty: NULL) and answers the cell's new control; a
// refusal (a value changed meanwhile, a JSON fault) is a 400 with words.
void handleSaveCell(Sheet& sheet, Response& res, const Request& req);

// GET /cell-download: a bytea cell's bytes as an attachment. Reads only.
void handleCellDownload(Sheet& sheet, Response& res, const Request& req);

// POST /cell-upload (multipart): the file part "file" becomes the bytea
// cell's value, under the same md5 check as /save-cell.
void handleCellUpload(Sheet& sheet, Response& res, const Request& req);

}  // namespace dbsheet::server
