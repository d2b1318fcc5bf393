// Readable one-line forms of lists and maps for log lines: "[a b]" and
// "map[k:v k2:v2]".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"

namespace dbsheet {

// These overloads stand above the templates because calls on std::string or int64_t bring no
// argument-dependent lookup into dbsheet; an overload for such a type declared below its caller
// would not be found.
inline std::string show(const std::string& s) { return s; }
inline std::string show(int64_t v) { return std::to_string(v); }
// A missing value prints as "<nil>", which keeps it apart from an empty text.
inline std::string show(const std::optional<std::string>& s) { return s ? *s : "<nil>"; }
template <typename T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + show(v[i]);
  return out + "]";
}

inline std::string show(const ForeignKey& f) {
  return "{" + f.sourceTableName + " " + f.targetTableName + " " + show(f.sourceColNames) + " " +
         show(f.targetColNames) + "}";
}

// Elements print as keys with an empty value: {1, 2} gives "map[1:{} 2:{}]".
template <typename T>
std::string show(const std::set<T>& v) {
  std::string out = "map[";
  bool first = true;
  for (auto& x : v) {
    out += (first ? "" : " ") + show(x) + ":{}";
    first = false;
  }
  return out + "]";
}

// Values may be containers themselves, as show() is called again on each.
template <typename K, typename V>
std::string show(const std::map<K, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (auto& [k, v] : m) {
    out += (first ? "" : " ") + show(k) + ":" + show(v);
    first = false;
  }
  return out + "]";
}

}  // namespace dbsheet
