// Formula text to tokens and back, cell references and ranges, and the
// shifting of references for fill-down. Everything here is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/token.h"

namespace dbsheet::formula {

// The last row of a range written without a row number (qty:qty): open.
inline constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();

// Text starting with "=" is a formula: the rest is tokenized (the result
// may be empty). Any other text, the empty text included, is a plain
// value: one token of subtype "Text" holding it.
std::vector<Token> parseFormula(std::string_view formula);

struct ColumnAndIndex {
  std::string column;        // the reference without its row number and $ marks, as written
  int64_t index = 0;         // the row, counting from 1 (0 is possible and left to callers)
  bool hasRow = true;        // the row was written; else index is the default
  bool fixedRow = false;     // written $ before the row (qty$3): fill-down keeps it
  bool fixedColumn = false;  // written $ before the name ($qty3); columns never move
};

// Splits a reference such as price07 into (price, 7), [address2]21 into
// ([address2], 21), $price$7 into (price, 7) with both marks. Without a
// row number the result is (ref, defaultIndex) when defaultIndex > 0, else
// the error "invalid row index in <ref>"; so is a row beyond the 64-bit
// range.
std::expected<ColumnAndIndex, std::string> parseColumnAndIndex(std::string_view ref,
                                                               int64_t defaultIndex);

// The parts of a column name as a reference writes it: split at the dots
// outside brackets, a bracketed part unbracketed ("]]" inside stands for
// "]"): test.orders.[Unit Price] is test, orders, Unit Price.
std::vector<std::string> nameParts(std::string_view written);

struct RangeRef {
  std::string column;              // the column's name as written, without rows
  std::vector<std::string> parts;  // nameParts(column)
  int64_t first = 0;               // rows counting from 1, as written (first > last is possible)
  int64_t last = 0;
  bool isRange = false;  // written with ":", so a range even of one cell
};

// qty3 -> (qty, 3, 3); qty2:qty5 -> (qty, 2, 5); qty:qty -> (qty, 1,
// kOpenEnd); [q1]:[q1] -> (q1, 1, kOpenEnd). Errors: those of
// parseColumnAndIndex, "invalid range" (not exactly two parts around
// ":"), "ranges must be for a single column".
std::expected<RangeRef, std::string> parseRange(std::string_view r);

// Renders tokens as formula text: a single token gives its text alone (so a
// plain value stays plain), anything else "=" and the token texts joined,
// with "(" after function names, ")" for stops and text literals quoted with
// inner quotes doubled. Blanks of the original are not restored.
std::string toFormula(const std::vector<Token>& tokens);

// The text to store for `tokens` parsed from `sourceText` and possibly
// shifted since. A formula source (text starting with "=") always renders
// as a formula, even as one token: =price2 shifted by 1 stores =price3, and
// ="a" stays ="a"; a plain value renders as toFormula does, i.e. as itself.
// Fill-down uses this so that a copied one-token formula is still a formula
// when it is read back.
std::string toStoredFormula(std::string_view sourceText, const std::vector<Token>& tokens);

// A copy of `tokens` with every row number written in a reference
// (subtype "Range") moved down by `offset` rows, names kept as written; a
// side written without a row (qty:qty, qty3:qty) stays as it is, so a
// whole column stays whole. Rows saturate at the ends of the 64-bit range
// rather than wrap. Errors are those of parseRange.
std::expected<std::vector<Token>, std::string> translateTokens(const std::vector<Token>& tokens,
                                                               int64_t offset);

}  // namespace dbsheet::formula
