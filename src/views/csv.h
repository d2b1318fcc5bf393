// CSV as RFC 4180 writes it, in UTF-8: fields separated by commas, records
// ended by CRLF, a field holding a quote, comma, CR or LF wrapped in quotes
// with its quotes doubled. NULL is the empty field and empty text is "",
// so the two stay apart.
//
// Spreadsheet programs run a field that starts with "=", "+", "-" or "@"
// (and, in some, a tab or CR) as a formula: a cell value typed by anyone
// who can write to the database would run on the machine of whoever opens
// the file. Such a field gets a leading single quote, which those programs
// read as "text" and do not show. A number is data, never a formula: the
// text of a number column is left as it is (its only leading "-" is a
// sign), and so is any other field that is wholly a decimal number.
#pragma once

#include <string>
#include <string_view>

namespace dbsheet::views {

enum class CsvKind {
  kNumber,  // a number column's text: written as it is
  kText,    // anything else: a formula-like start gets the quote
};

// Appends one field (no separator). `null` writes the empty field.
void appendCsvField(std::string& out, std::string_view text, bool null, CsvKind kind);

// True when `text` starts as spreadsheet programs take for a formula and
// is not wholly a decimal number. Exposed for tests.
bool formulaLike(std::string_view text);

}  // namespace dbsheet::views
