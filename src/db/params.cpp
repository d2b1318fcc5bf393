// Parameters reach libpq as text: numbers in the server's own forms, lists
// as array literals. ":name" placeholders become "$n" here, once per name,
// so a statement that names a value twice binds it once.

#include "db/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "db/arrays.h"
#include "db/error.h"

namespace dbsheet::db {

namespace {
bool isNameChar(unsigned char c) {
  // Letters and "_"; bytes of multi-byte UTF-8 sequences count as letters so
  // that non-ASCII column names work as placeholder names.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
}  // namespace

std::string bindNames(std::string_view sql, const NamedValues& values,
                      std::vector<std::optional<std::string>>& out) {
  std::string result;
  std::map<std::string, size_t, std::less<>> assigned;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Copy a quoted literal or identifier whole; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, sql.size());
      result.append(sql.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      result.append("::");
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && isNameChar(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      while (j < sql.size() && isNameChar(static_cast<unsigned char>(sql[j]))) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      auto it = assigned.find(name);
      size_t n;
      if (it == assigned.end()) {
        auto v = values.find(name);
        out.push_back(v == values.end() ? std::nullopt : v->second);
        n = out.size();
        assigned.emplace(name, n);
      } else {
        n = it->second;
      }
      result += "$" + std::to_string(n);
      i = j;
      continue;
    }
    result += c;
    ++i;
  }
  return result;
}

namespace {

// Points `ptrs` at the stored values.
void finish(Bound& b) {
  b.ptrs.clear();
  for (auto& s : b.storage) b.ptrs.push_back(s ? s->c_str() : nullptr);
}

void checkNoNul(const std::string& s) {
  // libpq reads parameters as C strings: a NUL would silently cut the value.
  if (s.find('\0') != std::string::npos) throw Error("text values cannot contain a NUL byte");
}

std::optional<std::string> toText(const Param& p) {
  struct V {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(double v) const {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return fmt::format("{}", v);
    }
    std::optional<std::string> operator()(const std::string& v) const {
      checkNoNul(v);
      return v;
    }
    std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    std::optional<std::string> operator()(const std::vector<int64_t>& v) const {
      return formatIntArray(v);
    }
    std::optional<std::string> operator()(const std::vector<std::string>& v) const {
      for (auto& s : v) checkNoNul(s);
      return formatTextArray(v);
    }
  };
  return std::visit(V{}, p);
}

}  // namespace

Bound bindParams(const Params& params) {
  Bound b;
  for (auto& p : params) b.storage.push_back(toText(p));
  finish(b);
  return b;
}

Bound bindNamed(std::string_view sql, const NamedValues& values, std::string& text) {
  Bound b;
  text = bindNames(sql, values, b.storage);
  for (auto& s : b.storage) {
    if (s) checkNoNul(*s);
  }
  finish(b);
  return b;
}

}  // namespace dbsheet::db
