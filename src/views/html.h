// Low-level writers shared by the view components. Every dynamic value goes
// through one of these, so nothing reaches the page unescaped.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace dbsheet::views::html {

// Decimal, with a leading minus sign when negative. Digits need no escaping.
inline void appendInt(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

inline void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Writes `text` as the contents of a JSON string (a double quote and a
// backslash get a backslash, control characters become \u00XX) and escapes
// the result for an HTML attribute in the same pass:
// appendEscaped(out, jsonStringContents(text)) without the temporary.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace dbsheet::views::html
