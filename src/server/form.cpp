/*
 * Turns URL-encoded text into name and value pairs, splitting before decoding, then merges them
 * with the body's fields into an ordered list and a map from each name to its place there.
 */
#include "server/form.h"

namespace dbsheet::server {

namespace {
// Gives -1 for a non-hex character, which decode uses to leave a broken escape alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal "+" that is not turned into a space.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("&", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(pair), "");
      } else {
        // Only the first "=" splits, so "a=b=c" has the value "b=c"; an encoded "%26" or "%3D"
        // cannot split anything.
        out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

Form Form::fromQueryAndBody(std::string_view query,
                            std::vector<std::pair<std::string, std::string>> bodyFields) {
  Form f;
  auto add = [&f](std::pair<std::string, std::string>&& field) {
    // The size before the push is the new field's position; a name already indexed fails to
    // insert, dropping the field.
    if (f.index_.emplace(field.first, f.fields_.size()).second) {
      f.fields_.push_back(std::move(field));
    }
  };
  for (auto& field : bodyFields) add(std::move(field));
  for (auto& field : parseURLEncoded(query)) add(std::move(field));
  return f;
}

bool Form::has(std::string_view name) const { return index_.find(name) != index_.end(); }

std::string Form::get(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? std::string() : fields_[it->second].second;
}

}  // namespace dbsheet::server
