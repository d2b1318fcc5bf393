// The database's refusals of a cell value, said in words a user can act on.
#include "sheets/refusal.h"

#include <gtest/gtest.h>

#include <array>

namespace dbsheet {
namespace {

// The SQLSTATE picks the sentence, and for a value that does not parse the column's type refines
// it: 22P02 gives "whole number" for integer but "a number" for numeric. A code without a sentence
// of its own, the empty one included, ends in the general refusal.
TEST(PlainReason, SaysWhatIsWrongWithTheValue) {
  struct Case {
    const char* sqlstate;
    // Filled in the order column, value, data type, referenced table. The last is empty when the
    // table is not known; 23503 then says "the table it refers to" instead of naming it.
    RefusedCell cell;
    const char* want;
  };
  const std::array cases = {
      Case{"22P02", {"milliseconds", "lots", "integer", ""}, "milliseconds must be a whole number"},
      Case{"22P02", {"total", "x", "numeric", ""}, "total must be a number"},
      Case{"22P02", {"paid", "maybe", "boolean", ""}, "paid must be true or false"},
      Case{"22P02", {"mood", "glum", "USER-DEFINED", ""}, "mood must be one of its listed values"},
      Case{"22007", {"born", "soon", "date", ""}, "born must be a date such as 2024-05-31"},
      Case{"22007",
           {"at", "later", "timestamp without time zone", ""},
           "at must be a date and time such as 2024-05-31 14:30"},
      Case{"22008", {"born", "2024-02-30", "date", ""}, "\"2024-02-30\" is not a valid born"},
      Case{"23502", {"name", "", "text", ""}, "name cannot be empty"},
      Case{"23503",
           {"genre_id", "9999", "integer", "public.genre"},
           "genre_id 9999 does not exist in public.genre"},
      Case{"23503",
           {"genre_id", "9999", "integer", ""},
           "genre_id 9999 does not exist in the table it refers to"},
      Case{"23505", {"email", "a@b.c", "text", ""}, "another row already has email a@b.c"},
      Case{"22001", {"code", "ABCDEF", "character varying", ""}, "the text is too long for code"},
      Case{"22003",
           {"qty", "99999999999", "integer", ""},
           "\"99999999999\" is out of range for qty"},
      Case{"23514", {"qty", "-1", "integer", ""}, "\"-1\" is not allowed in qty"},
      Case{"42501", {"qty", "1", "integer", ""}, "you may not change qty"},
      // Not about the value: only the column is named.
      Case{"XX000", {"qty", "1", "integer", ""}, "the database refused this value for qty"},
      Case{"", {"qty", "1", "integer", ""}, "the database refused this value for qty"},
  };
  // Several cases share a SQLSTATE and several share a column, so the failure message prints both
  // to tell them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(plainReason(c.sqlstate, c.cell), c.want) << c.sqlstate << " " << c.cell.column;
  }
}

}  // namespace
}  // namespace dbsheet
