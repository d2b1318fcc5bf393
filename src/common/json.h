// JSON text as the json and jsonb columns take it (RFC 8259: one value,
// whitespace around it): checked with the place of the first fault, and
// laid out on lines for people to edit. Scalars keep their text exactly
// (a long number is not rounded, an escape stays as written), so a value
// laid out and read back is the value it was.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace dbsheet::json {

struct Fault {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in characters
  std::string what;   // "expected a value", "a string is not closed", ...
};

// The value laid out: each member of an object or array on a line of its
// own, indented by two spaces per level, "key": value with one space; an
// empty object or array stays "{}" or "[]". The first fault when `text` is
// no JSON value.
std::expected<std::string, Fault> pretty(std::string_view text);

// "<what> at line <l>, column <c>", for the user.
std::string describe(const Fault& fault);

}  // namespace dbsheet::json
