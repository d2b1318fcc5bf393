// Fuzz target: decoding form fields (URL-encoded text, and the query and
// body together). Decoding must never crash; re-encoding what was decoded
// and decoding again gives the same fields; a Form answers every name with
// the first value, body before query, exactly as a plain reading of the two
// lists would.
//
// Input: the query string, a NUL byte, then the URL-encoded body.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/form.h"

namespace dbsheet_fuzz {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void formFault(const char* what, std::string_view input) {
  std::fprintf(stderr, "form fault: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first value of `name` in `fields`, if any.
const std::string* first(const Fields& fields, const std::string& name) {
  for (auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

int formFields(const uint8_t* data, size_t size) {
  using namespace dbsheet::server;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view query = input.substr(0, nul);
  std::string_view body =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  Fields q = parseURLEncoded(query);
  Fields b = parseURLEncoded(body);

  std::string again;
  for (auto& [k, v] : q) again += (again.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  Fields q2 = parseURLEncoded(again);
  if (q2 != q) formFault("re-encoding and decoding again changed the fields", input);

  Form form = Form::fromQueryAndBody(query, b);
  for (auto* list : {&q, &b}) {
    for (auto& [name, value] : *list) {
      if (!form.has(name)) formFault("a field is missing", input);
      const std::string* expect = first(b, name);
      if (!expect) expect = first(q, name);
      if (form.get(name) != *expect) formFault("a field has the wrong value", input);
    }
  }
  for (auto& [name, value] : form.fields()) {
    if (!first(q, name) && !first(b, name)) formFault("a field came from nowhere", input);
  }
  const std::string absent = "\x01no such field";
  if (!first(q, absent) && !first(b, absent) && (form.has(absent) || !form.get(absent).empty())) {
    formFault("an absent field is present", input);
  }
  return 0;
}

}  // namespace dbsheet_fuzz

#ifndef DBSHEET_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return dbsheet_fuzz::formFields(data, size);
}
#endif
