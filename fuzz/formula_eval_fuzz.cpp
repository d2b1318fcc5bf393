// Fuzz target: the formula engine over an in-memory sheet. The input is a
// formula (the text a user types into an extra cell). Evaluation must end
// with a value or an error message -- no crash, no logic_error escaping
// (out_of_range, invalid_argument, length_error are bugs; a runtime_error is
// how a database failure ends a request) -- and every aggregate it pushes
// down to the database (through sheets/aggregates.h) must be safe SQL
// (sql_check.h). Fill-down shifting
// and re-rendering run on the same tokens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "formula/eval.h"
#include "formula/formula.h"
#include "sheets/aggregates.h"
#include "sql_check.h"

namespace dbsheet_fuzz {

namespace {

using namespace dbsheet;

std::vector<Cell> cells(const std::vector<std::optional<std::string>>& values) {
  std::vector<Cell> out;
  for (const auto& v : values) out.push_back(v ? Cell{*v, true} : Cell{"", false});
  return out;
}

// Columns named "name:type".
std::vector<Column> columns(const std::vector<std::string>& names) {
  std::vector<Column> out;
  for (const auto& n : names) {
    Column c;
    c.name = n.substr(0, n.find(':'));
    c.dataType = n.substr(n.find(':') + 1);
    out.push_back(c);
  }
  return out;
}

SheetColumn extra(std::string name, const std::vector<std::string>& values) {
  SheetColumn col;
  col.name = std::move(name);
  for (const auto& v : values) col.cells.push_back(SheetCell{v, !v.empty(), v, ""});
  return col;
}

// Orders joined to products, three rows; extra columns A, B, T, note.
struct Sheet {
  CellGrid grid = {
      {cells({"1", "2", "3"}), cells({"5", "7", std::nullopt}), cells({"red", "", "blue"})},
      {cells({"10", "20", "30"}), cells({"pen", "ink", "cap"}), cells({"1e308", "-0", "NaN"})},
  };
  std::vector<SheetColumn> extras = {extra("A", {"1", "2", "", "4"}),
                                     extra("B", {"10", "20", "30"}), extra("T", {"x", "=A1"}),
                                     extra("note", {"extra"})};
  formula::SheetData data;
  AggregateSource source;
  QueryOneRow run;
  int queries = 0;
  bool nullReply = false;

  Sheet() {
    data.tableNames = {"public.orders", "test.products"};
    data.orderedCols = {columns({"id:integer", "qty:integer", "note:text"}),
                        columns({"id:integer", "name:text", "qty:double precision"})};
    data.cells = &grid;
    data.rowCount = 3;
    data.extraCols = &extras;
    source.tableNames = data.tableNames;
    source.orderedCols = data.orderedCols;
    source.joins = {ForeignKey{"public.orders", "test.products", {"product_id"}, {"id"}}};
    run = [this](const std::string& sql, const std::vector<std::string>&)
        -> std::expected<std::vector<std::optional<std::string>>, db::Error> {
      ++queries;
      if (auto bad = checkSql(sql, {.allowPositional = true}); !bad.empty()) {
        std::fprintf(stderr, "unsafe pushed-down SQL (%s): %s\n", bad.c_str(), sql.c_str());
        std::abort();
      }
      if (nullReply) return std::vector<std::optional<std::string>>{std::nullopt, std::nullopt};
      return std::vector<std::optional<std::string>>{"42", "3"};
    };
    data.aggregate = [this](const formula::AggregateQuery& query) {
      return pushDownAggregate(source, query, run);
    };
    data.currentDate = [this] { return databaseDate(run); };
  }
};

}  // namespace

int formulaEval(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  Sheet sheet;
  sheet.nullReply = size % 3 == 0;
  try {
    auto cell = formula::evalFormula(sheet.data, text);
    (void)cell;
    auto tokens = formula::parseFormula(text);
    (void)formula::toFormula(tokens);
    for (int64_t offset : {int64_t{1}, int64_t{-1}, int64_t{1} << 62}) {
      if (auto shifted = formula::translateTokens(tokens, offset)) {
        (void)formula::toStoredFormula(text, *shifted);
      }
    }
  } catch (const std::logic_error& e) {
    std::fprintf(stderr, "logic_error escaped the formula engine: %s\n", e.what());
    std::abort();
  } catch (const std::runtime_error&) {
    // a database failure (or a NULL aggregate) ends the request: expected
  }
  return 0;
}

}  // namespace dbsheet_fuzz

#ifndef DBSHEET_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return dbsheet_fuzz::formulaEval(data, size);
}
#endif
