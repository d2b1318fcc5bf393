// The array text forms the server reads and writes. Elements are always
// written quoted and escaped, so that no value is taken for NULL or splits
// in two; reading follows the server's output, which quotes only where it
// must.

#include "db/arrays.h"

#include <charconv>

#include "db/error.h"

namespace dbsheet::db {

std::string formatIntArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

std::string formatTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::vector<std::string> parseTextArray(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw Error("cannot read array \"" + std::string(text) + "\"");
  }
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  while (i <= body.size()) {
    std::string item;
    if (i < body.size() && body[i] == '"') {
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item += body[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') item += body[i++];
      if (item == "NULL") item.clear();
    }
    out.push_back(std::move(item));
    if (i >= body.size()) break;
    ++i;  // comma
  }
  return out;
}

std::vector<int64_t> parseIntArray(std::string_view text) {
  std::vector<int64_t> out;
  for (auto& item : parseTextArray(text)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || p != item.data() + item.size()) {
      throw Error("cannot read integer array \"" + std::string(text) + "\"");
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace dbsheet::db
