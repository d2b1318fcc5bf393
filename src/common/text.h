// Small text helpers shared by the server, the views and the sheet model:
// integer conversion with the messages users see, HTML and JSON escaping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dbsheet {

// Converts a decimal integer: an optional sign, then digits, within the
// signed 64-bit range. Errors read
//   "TEXT" is not a whole number: invalid syntax
//   "TEXT" is too large a whole number: value out of range  (or too small)
std::expected<int64_t, std::string> parseInt(std::string_view text);

// The number of characters of UTF-8 `text` (bytes that do not continue a
// sequence), as a VARCHAR(n) column counts them.
size_t characterCount(std::string_view text);

// Appends `text` with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34;.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeHTML(std::string_view text);

// The contents of a JSON string literal (no surrounding quotes): a double
// quote and a backslash get a backslash, control characters become \u00XX.
std::string jsonStringContents(std::string_view text);

// Quotes `text` the way Go's %q does for the messages that quote user input.
std::string quoteGo(std::string_view text);

}  // namespace dbsheet
