// A small in-memory sheet for evaluation tests, whose aggregates over
// database columns are recorded and answered with a fixed reply.
//
// Tables (base first): public.orders (id, qty, note, q1, Unit Price) and
// test.products (id, name, qty), three loaded rows, joined
// orders.product_id -> products.id.
//   orders:   id 1 2 3 | qty 5 7 NULL | note "red" "" "blue" | q1 10 11 12
//             | Unit Price 1.5 2.5 NULL
//   products: id 10 20 30 | name "pen" "ink" "cap" | qty 100 200 300
// Extra columns, in order:
//   A = 1, 2, (empty), 4    B = 10, 20, 30    T = "x", "hello"
//   C = 1, 2, 3             D = 5, 6, 7, 8    note = "extra" (hidden by orders.note)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formula/eval.h"

namespace dbsheet::formula::testing {

class TestSheet {
 public:
  TestSheet();
  TestSheet(const TestSheet&) = delete;  // `data` points into this object
  TestSheet& operator=(const TestSheet&) = delete;

  CellGrid grid;
  std::vector<SheetColumn> extra;
  std::vector<AggregateQuery> aggregates;             // every aggregate asked, in order
  AggregateValues reply = {.value = 42, .count = 3};  // the answer to each
  int datesAsked = 0;
  SheetData data;
};

// A column of extra cells holding `values`; an empty text is a NULL cell.
SheetColumn extraColumn(std::string name, const std::vector<std::string>& values);

// The value's text, or "error: " and the error's message (its code is
// left to the tests of codes).
std::string show(const Result& result);

}  // namespace dbsheet::formula::testing
