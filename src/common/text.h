// Small text helpers shared by the server, the views and the sheet model:
// integer conversion with the messages users see, HTML and JSON escaping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dbsheet {

// Converts a decimal integer: an optional sign, then digits, within the
// signed 64-bit range. Errors read
//   "TEXT" is not a whole number: invalid syntax
//   "TEXT" is too large a whole number: value out of range  (or too small)
std::expected<int64_t, std::string> parseInt(std::string_view text);

// The number of characters of UTF-8 `text` (bytes that do not continue a
// sequence), as a VARCHAR(n) column counts them.
size_t characterCount(std::string_view text);

// Appends `text` with & ' < > " and carriage return replaced by &amp; &#39;
// &lt; &gt; &#34; &#13;.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeHTML(std::string_view text);

// The contents of a JSON string literal (no surrounding quotes): a double
// quote and a backslash get a backslash, control characters become \u00XX.
std::string jsonStringContents(std::string_view text);

// Quotes `text` the way Go's %q does for the messages that quote user input.
std::string quoteGo(std::string_view text);

// The name of a form field holding a value of column `column` of table
// instance `instance` (a full name "schema.table" or an alias):
// `prefix` + instance + " " + column ("pk-public.t id"). The instance's own
// blanks and percent signs are written %20 and %25, so that the first blank
// always ends it: "pk-public.Order%20Details OrderID". A column name is
// written as it is and may hold blanks ("Billing City").
std::string columnFieldName(std::string_view prefix, std::string_view instance,
                            std::string_view column);

// The instance and column of such a field name with its prefix taken off;
// nullopt when it has no blank, or nothing (or a blank) after its first.
std::optional<std::pair<std::string, std::string>> splitColumnField(std::string_view rest);

}  // namespace dbsheet
