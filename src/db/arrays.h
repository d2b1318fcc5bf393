// PostgreSQL's array text forms, for lists passed as parameters and read
// back from results. Included through db/db.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbsheet::db {

// Every element quoted, so any text (commas, braces, the word NULL) passes
// as itself.
std::string formatIntArray(const std::vector<int64_t>& values);
std::string formatTextArray(const std::vector<std::string>& values);
// What the server writes. A NULL element reads as the empty text; a
// malformed text, or an element that is not a whole number (NULL among
// them) in an integer array, throws db::Error.
std::vector<int64_t> parseIntArray(std::string_view text);
std::vector<std::string> parseTextArray(std::string_view text);

}  // namespace dbsheet::db
