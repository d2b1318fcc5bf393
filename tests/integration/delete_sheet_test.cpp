// Deleting a sheet through the real server: everything stored for it goes
// (preferences, extra columns, cell texts), other sheets stay, a sheet whose
// table was dropped goes too, and the page is sent on to a sheet that is
// left or to the empty page.
#include <gtest/gtest.h>

#include "support/harness.h"

using testing_support::column;
using testing_support::scalar;
using testing_support::Server;

namespace {

Server& server() {
  static Server s;
  return s;
}

struct Stored {
  std::string sheets, prefs, cols, cells;
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << "sheets " << s.sheets << ", prefs " << s.prefs << ", cols " << s.cols << ", cells "
            << s.cells;
}

// What gridmeta holds of sheet `id`.
Stored stored(int64_t id) {
  auto key = std::to_string(id);
  return {*scalar("SELECT count(*)::text FROM gridmeta.sheets WHERE id = " + key),
          *scalar("SELECT count(*)::text FROM gridmeta.column_prefs WHERE sheet_id = " + key),
          *scalar("SELECT count(*)::text FROM gridmeta.sheetcols WHERE sheet_id = " + key),
          *scalar("SELECT count(*)::text FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols k "
                  "ON c.sheetcol_id = k.id WHERE k.sheet_id = " +
                  key)};
}

// A sheet with a name, a preference, two extra columns and a cell text.
int64_t fullSheet(const std::string& table, const std::string& column) {
  auto sheet = server().createSheet(table);
  auto id = std::to_string(sheet);
  server().post("/set-name", {{"sheet_id", id}, {"name", "Full"}});
  server().post("/set-column-prefs",
                {{"sheet_id", id}, {"table_name", table}, {"col_name", column}, {"filter", "> 0"}});
  server().post("/add-column", {{"sheet_id", id}});
  server().post("/add-column", {{"sheet_id", id}});
  auto col = *scalar("SELECT min(id)::text FROM gridmeta.sheetcols WHERE sheet_id = " + id);
  server().post("/set-extra-cell",
                {{"sheet_id", id}, {"col_id", col}, {"j", "0"}, {"formula", "=1+1"}});
  return sheet;
}

// The HX-Redirect of a delete (the harness's replies carry no headers).
std::pair<int, std::string> deleteSheet(int64_t id) {
  httplib::Client c("127.0.0.1", server().port());
  auto r = c.Post("/delete-sheet", "sheet_id=" + std::to_string(id),
                  "application/x-www-form-urlencoded");
  if (!r) return {0, ""};
  return {r->status, r->get_header_value("HX-Redirect")};
}

TEST(DeleteSheet, LeavesNothingOfTheSheetInTheMetadata) {
  auto kept = fullSheet("test.customers", "id");
  auto doomed = fullSheet("test.orders", "total");
  const Stored full{"1", "1", "2", "1"};
  ASSERT_EQ(stored(doomed), full);
  ASSERT_EQ(stored(kept), full);

  // Only a POST deletes.
  EXPECT_EQ(server().get("/delete-sheet", {{"sheet_id", std::to_string(doomed)}}).status, 405);
  EXPECT_EQ(stored(doomed), full);

  auto [status, next] = deleteSheet(doomed);
  EXPECT_EQ(status, 204);
  EXPECT_EQ(stored(doomed), (Stored{"0", "0", "0", "0"}));
  EXPECT_EQ(stored(kept), full);
  // The page goes on to a sheet that is still there.
  auto first = *scalar("SELECT min(id)::text FROM gridmeta.sheets");
  EXPECT_EQ(next, "/?sheet_id=" + first);
  auto page = server().get("/").body;
  EXPECT_EQ(page.find("?sheet_id=" + std::to_string(doomed) + "\""), std::string::npos);
  EXPECT_NE(page.find("?sheet_id=" + std::to_string(kept) + "\""), std::string::npos);

  // Once more (a second page on the same sheet): nothing left to do, no error.
  EXPECT_EQ(deleteSheet(doomed), (std::pair<int, std::string>{204, next}));
  EXPECT_EQ(server().post("/delete-sheet", {{"sheet_id", "x"}}).status, 400);
}

// A sheet whose table was dropped cannot show a grid; it can still be
// renamed (to say what it was) and it still goes.
TEST(DeleteSheet, ABrokenSheetCanBeRenamedAndDeleted) {
  column(
      "CREATE SCHEMA doom; CREATE TABLE doom.doomed (id int PRIMARY KEY, v int); INSERT INTO "
      "doom.doomed VALUES (1, 2)");
  auto sheet = fullSheet("doom.doomed", "v");
  column("DROP TABLE doom.doomed");
  auto page = server().get("/", {{"sheet_id", std::to_string(sheet)}}).body;
  EXPECT_NE(page.find("hx-post=\"/delete-sheet\""), std::string::npos);
  EXPECT_EQ(page.find("This cannot be undone.\" disabled>"), std::string::npos);
  auto renamed =
      server().post("/set-name", {{"sheet_id", std::to_string(sheet)}, {"name", "old doomed"}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(*scalar("SELECT name FROM gridmeta.sheets WHERE id = " + std::to_string(sheet)),
            "old doomed");
  EXPECT_EQ(deleteSheet(sheet).first, 204);
  EXPECT_EQ(stored(sheet), (Stored{"0", "0", "0", "0"}));
}

TEST(DeleteSheet, TheLastOneLeavesTheEmptyPage) {
  server();
  std::string next;
  for (auto& id : column("SELECT id::text FROM gridmeta.sheets ORDER BY id")) {
    auto [status, to] = deleteSheet(std::stoll(*id));
    EXPECT_EQ(status, 204);
    next = to;
  }
  EXPECT_EQ(next, "/");
  EXPECT_EQ(scalar("SELECT count(*)::text FROM gridmeta.sheets"), "0");
  auto page = server().get("/").body;
  EXPECT_NE(page.find("This cannot be undone.\" disabled>Delete</button>"), std::string::npos);
}

}  // namespace
