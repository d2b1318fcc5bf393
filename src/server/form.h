// Form fields of a request: the query string and a URL-encoded or multipart
// body together. Where a name occurs in both, the body's value counts; where
// a name repeats, its first value counts; an absent field reads as "".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbsheet::server {

class Form {
 public:
  // `query` is the raw query string (without "?"). `body` fields are given
  // already decoded (multipart) or decoded from a URL-encoded body.
  static Form fromQueryAndBody(std::string_view query,
                               std::vector<std::pair<std::string, std::string>> bodyFields);

  bool has(std::string_view name) const;
  std::string get(std::string_view name) const;
  // Every field name with its first value, body fields first, each name once.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::map<std::string, size_t, std::less<>> index_;  // name -> position in fields_
};

// Decodes "a=1&b=%20x+y" into fields in order; "+" is a space, a malformed
// escape stays as written.
std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view text);

}  // namespace dbsheet::server
