// The spreadsheet-formula tokenizer: Excel-style formula text to a flat list
// of tokens.
#pragma once

#include <string_view>
#include <vector>

#include "formula/token.h"

namespace dbsheet::formula {

// Splits `formula` (the text after a formula's leading "=") into tokens in
// text order. Only tType, tSubType and tValue are set; the decoded fields
// stay false and 0.
//
//   number literal (3, 2.5, 1E+3)   Operand / Number      as written
//   TRUE, FALSE (any case)          Operand / Logical     as written
//   "text" ("" inside reads as ")   Operand / Text        without the quotes
//   #N/A, #DIV/0! and the like      Operand / Error       as written
//   anything else (price3, a.b1:b9, 'x y'!a1)  Operand / Range  as written
//   name(                           Function / Start      the name
//   ( not after a name              Subexpression / Start empty
//   )                               type of its start / Stop
//   {1,2;3}  array constant         Function "ARRAY" and "ARRAYROW" starts and stops,
//                                   Argument tokens for "," and ";"
//   , inside a function             Argument              ","
//   , elsewhere                     OperatorInfix / Union ","
//   - first, after ( , or an operator  OperatorPrefix     "-"   (a "+" there is dropped)
//   + - * / ^                       OperatorInfix / Math
//   &                               OperatorInfix / Concatenation
//   = < > <= >= <>                  OperatorInfix / Logical
//   %                               OperatorPostfix
//   blanks between two operands     OperatorInfix / Intersection " "; other blanks vanish
//
// Text the tokenizer cannot place (a quote right after a name, a "}" with no
// array open) becomes a token of type "Unknown". Unclosed starts are left
// unclosed and a ")" without a start is a Subexpression Stop; the evaluator
// reports both. Any byte sequence is accepted, and the work is linear in the
// length of the text.
std::vector<Token> tokenize(std::string_view formula);

}  // namespace dbsheet::formula
