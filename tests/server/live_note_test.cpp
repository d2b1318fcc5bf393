// The notification payload between processes, and which requests announce
// a change. A payload another version wrote (or someone typed into psql)
// must be ignored, never misread as another sheet's change.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "server/live.h"

namespace dbsheet::server::live {
namespace {

using K = Note::Kind;

TEST(LiveNote, RoundTrips) {
  const std::array<Note, 4> notes = {{
      {K::kRows, 12, {16384, 16390}, "a1b2"},
      {K::kSheet, 7, {16384}, ""},
      // A deleted sheet shows no tables.
      {K::kSheet, 7, {}, "p"},
      {K::kRows, 1, {}, ""},
  }};
  for (const auto& n : notes) {
    std::string text = formatNote(n);
    auto back = parseNote(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->kind, n.kind) << text;
    EXPECT_EQ(back->sheet, n.sheet) << text;
    EXPECT_EQ(back->oids, n.oids) << text;
    EXPECT_EQ(back->page, n.page) << text;
  }
  EXPECT_EQ(formatNote({K::kRows, 12, {1, 2}, "x"}), "r 12 1,2 x");
  EXPECT_EQ(formatNote({K::kSheet, 3, {}, ""}), "s 3 -");
}

TEST(LiveNote, RefusesForeignPayloads) {
  const std::array<const char*, 13> bad = {
      "",
      "r",
      "r 12",
      "x 12 1",
      "r -3 1",
      "r 12 1,",
      "r 12 ,1",
      "r 12 1,,2",
      "r a 1",
      "r 12 1 pa-ge",
      "r 12 1 p q",
      "hello world",
      "r 99999999999999999999 1",
  };
  for (const char* text : bad) EXPECT_FALSE(parseNote(text)) << text;
}

TEST(LiveNote, ChangesByRoute) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<K> want;
  };
  const std::array<Case, 11> cases = {{
      {"POST", "/set-cell", {}, K::kRows},
      {"POST", "/paste", {}, K::kRows},
      {"POST", "/add-row", {}, K::kRows},
      {"POST", "/set-name", {}, K::kSheet},
      {"POST", "/set-extra-cell", {}, K::kSheet},
      {"POST", "/table", {{"table_name", "test.orders"}}, K::kSheet},
      // Reading the grid or opening the dialog changes nothing.
      {"GET", "/table", {}, std::nullopt},
      {"GET", "/modal", {}, std::nullopt},
      {"GET", "/modal", {{"fkey-0", "123"}}, K::kSheet},
      {"GET", "/new-row", {}, std::nullopt},
      {"GET", "/live", {}, std::nullopt},
  }};
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.form = Form::fromQueryAndBody("", c.fields);
    EXPECT_EQ(changeOf(req), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace dbsheet::server::live
