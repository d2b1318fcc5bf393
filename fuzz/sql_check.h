// A small SQL lexer used as the oracle of the fuzz targets: text the builder
// lets through must not be able to end a literal or an identifier early,
// start a comment or a second statement, or smuggle in a parameter.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace dbsheet_fuzz {

struct SqlShape {
  bool allowPositional = false;  // "$1", "$2", ... (LIMIT/OFFSET, INSERT/UPDATE values)
  bool allowNamed = false;       // ":label"
};

// An empty result means the text is well formed; otherwise what is wrong.
inline std::string checkSql(std::string_view sql, SqlShape shape = {}) {
  if (sql.find('\0') != std::string_view::npos) return "NUL byte";
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '"' || c == '\'') {
      // A literal or identifier: no doubled quote inside (an escaped quote
      // means the text was not one of the few forms the builder allows), and
      // a string literal never takes a prefix (E'..' reads backslashes).
      if (c == '\'' && i > 0 &&
          (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '&' ||
           sql[i - 1] == '_')) {
        return "prefixed string literal at " + std::to_string(i);
      }
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) return "unterminated quote at " + std::to_string(i);
      if (end + 1 < sql.size() && sql[end + 1] == c)
        return "doubled quote at " + std::to_string(end);
      if (c == '\'' && sql.substr(i + 1, end - i - 1).find('\\') != std::string_view::npos) {
        return "backslash in a string literal";
      }
      i = end;
      continue;
    }
    if (c == ';') return "statement separator outside quotes";
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') return "comment outside quotes";
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') return "comment outside quotes";
    if (c == '$') {
      if (!shape.allowPositional) return "positional parameter outside quotes";
      // "$" and a number is a parameter; anything else starts dollar quoting.
      if (i + 1 >= sql.size() || sql[i + 1] < '1' || sql[i + 1] > '9') {
        return "dollar quoting outside quotes";
      }
    }
    if (c == ':' && !(i + 1 < sql.size() && sql[i + 1] == ':')) {
      if (!shape.allowNamed) return "named parameter outside quotes";
    }
    if (c == '\\') return "backslash outside quotes";
  }
  return "";
}

}  // namespace dbsheet_fuzz
