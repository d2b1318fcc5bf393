// The grid's result column for a cell: a bounded prefix of the value, cut
// by the database, so that a page of megabyte values costs what a page of
// short ones does. Sorting, filtering and exports read the columns
// themselves, never these expressions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sql/builder.h"

namespace dbsheet::sql {

// Characters of a value the grid shows. A value longer than this is sent
// cut to it and marked as cut (sheets/preview.h); 256 characters fill a
// wide column several times over and keep a 44-column page of long values
// within a few percent of a page of short ones.
inline constexpr int64_t kPreviewChars = 256;

// Bytes of a binary value whose hex the grid shows.
inline constexpr int64_t kPreviewBytes = 16;

// `quoted` (an SQL expression of a column of type `dataType`) as the text
// psql shows: its type's output, which a cast to text is not for every type.
// A char(n) cast to text loses its padding ('ab   ' becomes 'ab') and an
// inet keeps a /32 its output leaves out; those two are written by their
// output functions, NULL staying NULL, and everything else is cast.
std::string textOf(std::string_view quoted, std::string_view dataType);

// The whole text of `identifier` as textOf gives it.
std::expected<SafeSQL, std::string> makeTextColumn(std::string_view identifier,
                                                   std::string_view dataType);

// The result column for `identifier` (a column of type `dataType`, as
// information_schema names it):
//   - a key column: its whole text, since edits find the row by it;
//   - bytea: "<octet_length> <hex of the first kPreviewBytes bytes>";
//   - anything else: its first kPreviewChars + 1 characters, the one past
//     the limit telling that the value was cut.
// substr(), not left(): substr fetches only the slice it needs of a value
// stored out of line, where left() reads the whole value first.
std::expected<SafeSQL, std::string> makePreviewColumn(std::string_view identifier,
                                                      std::string_view dataType, bool isKey);

}  // namespace dbsheet::sql
