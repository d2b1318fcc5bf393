/*
 * Fills one fixed sheet that evaluation tests can compute on: loaded cells by table, column and
 * row, extra columns beside them, and the names and types that describe them. The SheetData points
 * at the grid and the extra columns of the same object, and its two callbacks log each call there
 * before answering.
 */
#include "formula/support/test_sheet.h"

namespace dbsheet::formula::testing {
namespace {

std::vector<Cell> cells(const std::vector<std::optional<std::string>>& values) {
  std::vector<Cell> out;
  // Unlike in extraColumn, an empty string here is a present value; only nullopt gives a cell
  // marked false.
  for (const auto& v : values) out.push_back(v ? Cell{*v, true} : Cell{"", false});
  return out;
}

// Columns named "name:type".
std::vector<Column> columns(const std::vector<std::string>& names) {
  std::vector<Column> out;
  for (const auto& n : names) {
    Column col;
    col.name = n.substr(0, n.find(':'));
    // Without a colon both parts are the whole string, since npos + 1 wraps to 0.
    col.dataType = n.substr(n.find(':') + 1);
    out.push_back(col);
  }
  return out;
}

}  // namespace

SheetColumn extraColumn(std::string name, const std::vector<std::string>& values) {
  SheetColumn col;
  col.name = std::move(name);
  for (const auto& v : values) col.cells.push_back(SheetCell{v, !v.empty(), v, ""});
  return col;
}

TestSheet::TestSheet() {
  grid = {
      {cells({"1", "2", "3"}), cells({"5", "7", std::nullopt}), cells({"red", "", "blue"}),
       cells({"10", "11", "12"}), cells({"1.5", "2.5", std::nullopt})},
      {cells({"10", "20", "30"}), cells({"pen", "ink", "cap"}), cells({"100", "200", "300"})},
  };
  extra = {
      extraColumn("A", {"1", "2", "", "4"}),  extraColumn("B", {"10", "20", "30"}),
      extraColumn("T", {"x", "hello"}),       extraColumn("C", {"1", "2", "3"}),
      extraColumn("D", {"5", "6", "7", "8"}), extraColumn("note", {"extra"}),
  };
  data.tableNames = {"public.orders", "test.products"};
  data.orderedCols = {
      columns({"id:integer", "qty:integer", "note:text", "q1:integer", "Unit Price:numeric"}),
      columns({"id:integer", "name:text", "qty:integer"})};
  data.cells = &grid;
  data.rowCount = 3;
  data.extraCols = &extra;
  data.aggregate = [this](const AggregateQuery& query) -> std::expected<AggregateValues, Error> {
    aggregates.push_back(query);
    // Read at call time, so a test may change reply between two evaluations.
    return reply;
  };
  data.currentDate = [this] {
    ++datesAsked;
    return std::string("2026-12-16");
  };
}

std::string show(const Result& result) {
  return result ? displayText(*result) : "error: " + result.error().message;
}

}  // namespace dbsheet::formula::testing
