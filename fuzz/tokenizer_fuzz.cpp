// libFuzzer target for the formula engine: any bytes go through the
// tokenizer, parseFormula, rendering, reference shifting and evaluation on a
// small in-memory sheet whose database always answers 1. The input is also
// stored as an extra-column cell, so the conditional aggregates evaluate it
// as part of their per-row test formulas.
//
// Built and run by scripts/fuzz-formula.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/tokenizer.h"

namespace {

using namespace dbsheet;
using namespace dbsheet::formula;

std::vector<Column> columns(std::initializer_list<const char*> names) {
  std::vector<Column> out;
  for (const char* n : names) {
    Column col;
    col.name = n;
    out.push_back(col);
  }
  return out;
}

SheetColumn extra(std::string name, std::vector<std::string> values) {
  SheetColumn col;
  col.name = std::move(name);
  for (auto& v : values) col.cells.push_back(SheetCell{v, !v.empty(), v, ""});
  return col;
}

void evaluate(SheetData& sheet, std::string_view formula) {
  try {
    (void)evalFormula(sheet, formula);
  } catch (const std::runtime_error&) {
    // A stop, as the database would raise: fine here.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)tokenize(input);

  std::string asFormula = "=" + std::string(input);
  std::vector<Token> tokens = parseFormula(asFormula);
  std::string rendered = toFormula(tokens);
  (void)toStoredFormula(asFormula, tokens);
  for (int64_t offset : {int64_t{1}, int64_t{-3}, std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<int64_t>::min()}) {
    if (auto moved = translateTokens(tokens, offset)) (void)toFormula(*moved);
  }

  CellGrid grid = {
      {{{"1", true}, {"2", true}}, {{"5", true}, {"", false}}},
      {{{"x", true}, {"y", true}}},
  };
  std::vector<SheetColumn> extraCols = {
      extra("A", {"1", "2", "", "4"}),
      extra("X", {std::string(input), "3"}),
  };
  SheetData sheet;
  sheet.tableNames = {"public.orders", "test.products"};
  sheet.orderedCols = {columns({"id", "qty"}), columns({"name"})};
  sheet.cells = &grid;
  sheet.rowCount = 2;
  sheet.extraCols = &extraCols;
  sheet.aggregate = [](const AggregateQuery&) -> std::expected<AggregateValues, Error> {
    return AggregateValues{1, 1};
  };
  sheet.currentDate = [] { return std::string("2026-12-16"); };

  evaluate(sheet, asFormula);
  evaluate(sheet, input);
  evaluate(sheet, rendered);
  return 0;
}
