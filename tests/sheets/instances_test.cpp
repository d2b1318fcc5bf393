// Instance names: a table's first occurrence keeps its full name; later ones
// get an alias that is one SQL name, stable and unique within the sheet.
#include "sheets/instances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbsheet {
namespace {

ForeignKey via(std::vector<std::string> sourceCols) {
  return {.sourceTableName = "s.any",
          .targetTableName = "s.any",
          .sourceColNames = std::move(sourceCols),
          .targetColNames = {}};
}

TEST(InstanceName, FirstOccurrenceFullNameThenAlias) {
  const std::string longTable(60, 't');
  struct Case {
    const char* name;
    std::vector<std::string> earlier;
    std::string table;
    ForeignKey key;
    size_t position;
    std::string want;
    std::string fromAlias = {};  // the alias of the same table the key starts from
  };
  const std::vector<Case> cases = {
      {"new table", {"s.film"}, "s.language", via({"language_id"}), 1, "s.language"},
      {"key of a table to itself",
       {"s.employee"},
       "s.employee",
       via({"reports_to"}),
       1,
       "employee~reports_to"},
      {"second key to a table",
       {"s.film", "s.language"},
       "s.language",
       via({"original_language_id"}),
       2,
       "language~original_language_id"},
      {"composite key", {"s.a", "s.b"}, "s.b", via({"x", "y"}), 2, "b~x~y"},
      {"same table name in another schema is another table", {"s.t"}, "u.t", via({"c"}), 1, "u.t"},
      // Taken: by an earlier alias, or as the range name of an earlier table.
      {"alias taken by an earlier alias",
       {"s.a", "s.b", "b~c", "s.x"},
       "s.b",
       via({"c"}),
       4,
       "b~4"},
      {"alias taken by a table's own name", {"s.b", "s.b~c"}, "s.b", via({"c"}), 2, "b~2"},
      // What an alias may not hold falls back to the position.
      {"column with a dot", {"s.b"}, "s.b", via({"c.d"}), 1, "b~1"},
      {"column with a blank", {"s.b"}, "s.b", via({"c d"}), 1, "b~1"},
      {"column with a quote", {"s.b"}, "s.b", via({"c\"d"}), 1, "b~1"},
      {"longer than PostgreSQL keeps",
       {"s." + longTable},
       "s." + longTable,
       via({"parent_id"}),
       1,
       longTable + "~1"},
      {"the same key again from an alias: a manager's manager",
       {"s.employee", "employee~reports_to"},
       "s.employee",
       via({"reports_to"}),
       2,
       "employee~reports_to~reports_to",
       "employee~reports_to"},
      {"extended alias taken", {"s.e", "e~r", "e~r~r"}, "s.e", via({"r"}), 3, "e~3", "e~r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instanceName(c.earlier, c.table, c.key, c.position, c.fromAlias), c.want);
  }
}

TEST(InstanceName, LongNamesAreCutOnCharacterBoundaries) {
  // 31 two-byte letters: 62 bytes, so "~1" needs the cut.
  std::string table;
  for (int i = 0; i < 31; ++i) table += "\xc3\xa9";
  std::string got = instanceName({"s." + table}, "s." + table, via({"parent_id"}), 1);
  EXPECT_LE(got.size(), 63u);
  EXPECT_EQ(got, table.substr(0, 60) + "~1");
}

TEST(InstanceTable, ByLaidOutInstancesElseTheNameItself) {
  Sheet sheet;
  sheet.tableNames = {"s.employee", "employee~reports_to"};
  EXPECT_EQ(instanceTable(sheet, 1), "employee~reports_to");  // not laid out yet
  sheet.instances = {{"s.employee", "", 0}, {"s.employee", "reports_to", 0}};
  EXPECT_EQ(instanceTable(sheet, 0), "s.employee");
  EXPECT_EQ(instanceTable(sheet, 1), "s.employee");
  EXPECT_EQ(instanceTable(sheet, 2), "");
  EXPECT_EQ(instancePosition(sheet, "employee~reports_to"), 1u);
  EXPECT_EQ(instancePosition(sheet, "s.other"), std::nullopt);
  EXPECT_TRUE(isAlias("employee~reports_to"));
  EXPECT_FALSE(isAlias("s.odd~name"));

  const std::vector<sql::FromTable> want = {{"s.employee", ""},
                                            {"employee~reports_to", "s.employee"}};
  auto got = fromTables(sheet);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].table, want[i].table);
  }
}

}  // namespace
}  // namespace dbsheet
