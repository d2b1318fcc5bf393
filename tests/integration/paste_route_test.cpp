// Pasting blocks (POST /paste) through real HTTP: one transaction for the
// database cells, the failing cell named, blocks past the page refused,
// extra-column cells, stale pages, and the expected values of an undo.
// Each test resets the fixture rows it reads.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "support/harness.h"

using testing_support::column;
using testing_support::Fields;
using testing_support::scalar;
using testing_support::Server;

namespace {

// Grid columns in display order: id, name, qty, genre_id (then extra columns).
void createFixture() {
  column("DROP SCHEMA IF EXISTS pst CASCADE");
  column("CREATE SCHEMA pst");
  column("CREATE TABLE pst.genre (id INT PRIMARY KEY)");
  column(
      "CREATE TABLE pst.item (id INT PRIMARY KEY, name TEXT NOT NULL, qty INT, "
      "genre_id INT REFERENCES pst.genre(id))");
}

void resetRows() {
  column("DELETE FROM pst.item");
  column("DELETE FROM pst.genre");
  column("INSERT INTO pst.genre VALUES (1), (2)");
  column("INSERT INTO pst.item VALUES (1, 'one', 10, 1), (2, 'two', 20, 1), (3, 'three', 30, 2)");
}

Server& server() {
  static bool fixture = (createFixture(), true);
  (void)fixture;
  static Server s({"--create-example-tables"});
  return s;
}

// A sheet of pst.item sorted by id, so that grid row i holds item i + 1.
std::string itemSheet() {
  std::string id = std::to_string(server().createSheet("pst.item"));
  auto r = server().post("/set-column-prefs", {{"sheet_id", id},
                                               {"table_name", "pst.item"},
                                               {"col_name", "id"},
                                               {"sorton", "true"},
                                               {"ascending", "true"}});
  if (r.status != 200) throw std::runtime_error("sorting failed: " + r.body);
  return id;
}

std::string items() {
  std::string out;
  for (auto& v : column("SELECT concat_ws(',', id, name, coalesce(qty::text, 'NULL'), genre_id) "
                        "FROM pst.item ORDER BY id")) {
    out += *v + ";";
  }
  return out;
}

bool contains(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

const char* kUntouched = "1,one,10,1;2,two,20,1;3,three,30,2;";

TEST(Paste, WritesTheBlockOrNothingNamingTheFailingCell) {
  std::string sheet = itemSheet();
  struct Case {
    const char* name;
    const char* row;
    const char* col;
    const char* text;
    const char* want;   // items() afterwards
    const char* error;  // part of the 400 answer; null: success
  };
  const std::array cases = {
      Case{"a 2x2 block from a spreadsheet", "0", "1", "PasteA\t11\nPasteB\t21\n",
           "1,PasteA,11,1;2,PasteB,21,1;3,three,30,2;", nullptr},
      Case{"quoted fields, empty text and NULL", "1", "1", "\"a\tb\"\t\n\"\"\"\"\"\"\t",
           "1,one,10,1;2,a\tb,NULL,1;3,,NULL,2;", nullptr},
      Case{"a key cell pasted with its own value is left alone", "2", "0", "3\tthrice",
           "1,one,10,1;2,two,20,1;3,thrice,30,2;", nullptr},
      Case{"text in an integer column", "0", "1", "x\t1\ny\tlots", kUntouched,
           "row 2, qty: qty must be a whole number. Nothing was pasted."},
      Case{"a cleared NOT NULL column", "1", "1", "\n", kUntouched,
           "row 2, name: name cannot be empty"},
      Case{"a foreign key to nothing", "0", "3", "2\n9999", kUntouched,
           "row 2, genre_id: genre_id 9999 does not exist in pst.genre"},
      Case{"a changed key", "0", "0", "7", kUntouched, "row 1, id: id is a key column"},
      Case{"a block past the last row", "2", "1", "a\nb", kUntouched, "does not fit"},
      Case{"a block past the last column", "0", "3", "1\t2", kUntouched, "does not fit"},
  };
  for (const auto& c : cases) {
    resetRows();
    auto r = server().post("/paste",
                           {{"sheet_id", sheet}, {"row", c.row}, {"col", c.col}, {"text", c.text}});
    if (c.error) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_TRUE(contains(r.body, c.error)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_TRUE(contains(r.body, "<tbody data-longest=")) << c.name << ": " << r.body;
    }
    EXPECT_EQ(items(), c.want) << c.name;
  }
}

TEST(Paste, TheDatabaseTextGoesAlongWithTheWords) {
  std::string sheet = itemSheet();
  resetRows();
  auto r =
      server().post("/paste", {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(contains(r.body, "title=\"ERROR: invalid input syntax for type integer")) << r.body;
}

TEST(Paste, ExtraColumnCellsTakeTheTextsAsFormulas) {
  std::string sheet = itemSheet();
  resetRows();
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  auto r = server().post(
      "/paste",
      {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", "5\t2\t=1+1\n7\t1\tplain"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(items(), "1,one,5,2;2,two,7,1;3,three,30,2;");
  EXPECT_TRUE(contains(r.body, "value=\"=1+1\"")) << r.body;
  EXPECT_TRUE(contains(r.body, "<span class=\"extra-cell-value\">2</span>")) << r.body;
  EXPECT_TRUE(contains(r.body, "value=\"plain\"")) << r.body;
}

// Regression: the database cells were committed before the extra cells
// were tried, so a formula refused there left half a block pasted.
TEST(Paste, ABlockOverExtraCellsIsPastedWholeOrNotAtAll) {
  std::string sheet = itemSheet();
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  auto storedTexts = [&] {
    return column(
        "SELECT count(*)::text FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols s ON "
        "s.id = c.sheetcol_id WHERE s.sheet_id = $1::int",
        {sheet});
  };
  struct Case {
    const char* name;
    const char* text;  // pasted at row 1, column qty: qty, genre_id, the extra column
    const char* error;
  };
  const std::array cases = {
      Case{"a formula the cell would refuse", "11\t2\t=1\n21\t1\t=nosuch1",
           "row 2, A: no such column nosuch. Nothing was pasted."},
      Case{"a database cell refused", "11\t2\t=1\nlots\t1\t=2",
           "row 2, qty: qty must be a whole number. Nothing was pasted."},
  };
  for (const auto& c : cases) {
    resetRows();
    column(
        "DELETE FROM gridmeta.sheetcells WHERE sheetcol_id IN (SELECT id FROM gridmeta.sheetcols "
        "WHERE sheet_id = $1::int)",
        {sheet});
    auto r = server().post("/paste",
                           {{"sheet_id", sheet}, {"row", "0"}, {"col", "2"}, {"text", c.text}});
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_TRUE(contains(r.body, c.error)) << c.name << ": " << r.body;
    EXPECT_EQ(items(), kUntouched) << c.name;
    EXPECT_EQ(storedTexts().at(0), "0") << c.name;
  }
}

TEST(Paste, APageOlderThanTheSheetIsRefused) {
  std::string sheet = itemSheet();
  resetRows();
  std::string version =
      *scalar("SELECT version::text FROM gridmeta.sheets WHERE id = $1::int", {sheet});
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  auto r = server().post(
      "/paste",
      {{"sheet_id", sheet}, {"version", version}, {"row", "0"}, {"col", "1"}, {"text", "stale"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(items(), kUntouched);
}

// An undo sends the values the page expects in place; another user's
// change since must never be overwritten.
TEST(Paste, AnUndoGoesThroughOnlyWhereTheCellsHoldWhatThePageExpects) {
  std::string sheet = itemSheet();
  struct Case {
    const char* name;
    const char* otherUser;  // SQL run between the page's load and the undo
    const char* expected;
    const char* want;
    const char* error;
  };
  const std::array cases = {
      Case{"nobody else changed the row", nullptr, "one\t10", "1,old,1,1;2,two,20,1;3,three,30,2;",
           nullptr},
      Case{"someone changed a cell of the block", "UPDATE pst.item SET qty = 99 WHERE id = 1",
           "one\t10", "1,one,99,1;2,two,20,1;3,three,30,2;",
           "row 1, qty: qty was changed by someone else since (it is now &#34;99&#34;)"},
      Case{"a cell expected NULL holds a value", nullptr, "one\t", kUntouched,
           "qty was changed by someone else since"},
      // The same value as expected still counts as a check, and passes.
      Case{"an unchanged cell expected as it is", nullptr, "one\t10",
           "1,old,1,1;2,two,20,1;3,three,30,2;", nullptr},
  };
  for (const auto& c : cases) {
    resetRows();
    if (c.otherUser) column(c.otherUser);
    auto r = server().post("/paste", {{"sheet_id", sheet},
                                      {"row", "0"},
                                      {"col", "1"},
                                      {"text", "old\t1"},
                                      {"expected", c.expected}});
    if (c.error) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_TRUE(contains(r.body, c.error)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    }
    EXPECT_EQ(items(), c.want) << c.name;
  }
}

// An undo of a formula typed by hand sends the formula the page showed
// after it; one stored since by someone else stays, and so does the rest
// of the block.
TEST(Paste, AnUndoOfAFormulaGoesThroughOnlyWhereThePagesFormulaIsStillStored) {
  std::string sheet = itemSheet();
  ASSERT_EQ(server().post("/add-column", {{"sheet_id", sheet}}).status, 200);
  auto paste = [&](const char* text, const char* expected) {
    Fields f{{"sheet_id", sheet}, {"row", "0"}, {"col", "3"}, {"text", text}};
    if (expected) f.push_back({"expected", expected});
    return server().post("/paste", f);
  };
  auto stored = [&] {
    return scalar(
               "SELECT formula::text FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols s "
               "ON s.id = c.sheetcol_id WHERE s.sheet_id = $1::int AND c.j = 0",
               {sheet})
        .value_or("");
  };
  struct Case {
    const char* name;
    const char* before;     // the formula the page showed, stored by this page
    const char* otherUser;  // a formula another page stores meanwhile, or none
    const char* text;       // genre_id, then the formula, the undo writes
    const char* expected;
    const char* want;  // the formula stored after the undo
    const char* error;
  };
  const std::array cases = {
      Case{"nobody else changed it", "=1+1", nullptr, "1\t\n", "1\t=1+1\n", "", nullptr},
      Case{"someone changed it", "=1+1", "1\t=2+2", "2\t\n", "1\t=1+1\n", "=2+2",
           "row 1, A: its formula was changed by someone else since (it is now &#34;=2+2&#34;)"},
      Case{"someone filled the empty cell a redo expects", "", "1\t=5", "1\t=1\n", "1\t\n", "=5",
           "row 1, A: its formula was changed by someone else since (it is now &#34;=5&#34;)"},
      Case{"someone emptied it", "=1+1", "1\t\n", "1\t=3\n", "1\t=1+1\n", "", "(it is now empty)"},
  };
  for (const auto& c : cases) {
    resetRows();
    ASSERT_EQ(paste((std::string("1\t") + c.before + "\n").c_str(), nullptr).status, 200);
    if (c.otherUser) {
      ASSERT_EQ(paste(c.otherUser, nullptr).status, 200) << c.name;
    }
    auto r = paste(c.text, c.expected);
    if (c.error) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_TRUE(contains(r.body, c.error)) << c.name << ": " << r.body;
      // The database cell of the block is not written either.
      EXPECT_EQ(items(), kUntouched) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    }
    EXPECT_EQ(stored(), c.want) << c.name;
  }
}

TEST(Paste, ADeletedRowRefusesTheUndo) {
  std::string sheet = itemSheet();
  resetRows();
  // The page still shows item 2; it goes away before the undo arrives. The
  // server loads its own page, so the block now lands on item 3: its
  // expected value no longer matches either.
  column("DELETE FROM pst.item WHERE id = 2");
  auto r = server().post(
      "/paste",
      {{"sheet_id", sheet}, {"row", "1"}, {"col", "1"}, {"text", "back"}, {"expected", "two"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(items(), "1,one,10,1;3,three,30,2;");
}

}  // namespace
