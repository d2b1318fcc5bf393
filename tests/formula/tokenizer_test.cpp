/*
 * Runs tokenize over tables of formulas and compares the whole result with an expected string. A
 * helper flattens the token list to text; one table holds well-formed formulas and the other
 * malformed ones, and each has a test that loops over it. A missing, extra or misplaced token
 * changes the text, and the failure message carries the formula so the case can be found.
 */
#include "formula/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace dbsheet::formula {
namespace {

// "Type.SubType[value]" per token, blank-separated.
std::string dump(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    // The blank goes before each token but the first, so an empty token list gives an empty
    // string, as the blank formulas expect.
    if (!out.empty()) out += ' ';
    // A token without a subtype keeps its dot, as in Argument.[,], and one without a value keeps
    // its brackets, as in Function.Stop[]. Values are not escaped and may hold blanks, so the text
    // cannot be split back into tokens.
    out +=
        std::string(t.tType.name()) + "." + std::string(t.tSubType.name()) + "[" + t.tValue + "]";
  }
  return out;
}

struct Case {
  std::string_view formula;
  std::string_view tokens;
};

// The meaning of a comma depends on the innermost open bracket: in SUM(a1, 2) it is an Argument,
// in (1,2) a Union operator. In {1,2;3} the brace opens ARRAY and a first ARRAYROW; the semicolon
// stops that row, leaves an Argument and starts the next row, and the closing brace gives two
// stops, one for the row and one for the array.
constexpr Case kCases[] = {
    // Operands.
    {"3", "Operand.Number[3]"},
    {"2.5", "Operand.Number[2.5]"},
    {"1E+3", "Operand.Number[1E+3]"},
    {"1e-3*2", "Operand.Number[1e-3] OperatorInfix.Math[*] Operand.Number[2]"},
    {".5", "Operand.Number[.5]"},
    {"TRUE", "Operand.Logical[TRUE]"},
    {"false", "Operand.Logical[false]"},
    {"price3", "Operand.Range[price3]"},
    {"orders.qty1:orders.qty9", "Operand.Range[orders.qty1:orders.qty9]"},
    {"qty:qty", "Operand.Range[qty:qty]"},
    // A bracketed name keeps its blanks and digits; "]]" stands for "]".
    {"[Unit Price]2*[a]]b]1",
     "Operand.Range[[Unit Price]2] OperatorInfix.Math[*] Operand.Range[[a]]b]1]"},
    {"1E", "Operand.Range[1E]"},
    {"'My Sheet'!A1", "Operand.Range['My Sheet'!A1]"},
    {"'it''s'!A1", "Operand.Range['it''s'!A1]"},
    {"Table1[Col 1]", "Operand.Range[Table1[Col 1]]"},
    // Text literals: quotes dropped, a doubled quote read as one.
    {R"("abc")", "Operand.Text[abc]"},
    {R"("a""b")", R"(Operand.Text[a"b])"},
    {R"("")", "Operand.Text[]"},
    {R"x("a b(,)")x", "Operand.Text[a b(,)]"},
    // Error literals.
    {"#N/A", "Operand.Error[#N/A]"},
    {"#DIV/0!+1", "Operand.Error[#DIV/0!] OperatorInfix.Math[+] Operand.Number[1]"},
    {"#NAME?", "Operand.Error[#NAME?]"},
    {"#foo+1", "Operand.Error[#foo] OperatorInfix.Math[+] Operand.Number[1]"},
    // Functions, subexpressions and arguments.
    {"SUM(a1, 2)",
     "Function.Start[SUM] Operand.Range[a1] Argument.[,] Operand.Number[2] Function.Stop[]"},
    {"f()", "Function.Start[f] Function.Stop[]"},
    {"(1)", "Subexpression.Start[] Operand.Number[1] Subexpression.Stop[]"},
    {"IF((a1>1),1,2)",
     "Function.Start[IF] Subexpression.Start[] Operand.Range[a1] OperatorInfix.Logical[>] "
     "Operand.Number[1] Subexpression.Stop[] Argument.[,] Operand.Number[1] Argument.[,] "
     "Operand.Number[2] Function.Stop[]"},
    {"(1,2)",
     "Subexpression.Start[] Operand.Number[1] OperatorInfix.Union[,] Operand.Number[2] "
     "Subexpression.Stop[]"},
    // Prefix minus at the start, after "(", after "," and after an operator;
    // a prefix plus leaves no token.
    {"-1", "OperatorPrefix.[-] Operand.Number[1]"},
    {"+1", "Operand.Number[1]"},
    {"1-(-2)",
     "Operand.Number[1] OperatorInfix.Math[-] Subexpression.Start[] OperatorPrefix.[-] "
     "Operand.Number[2] Subexpression.Stop[]"},
    {"SUM(-1,-2)",
     "Function.Start[SUM] OperatorPrefix.[-] Operand.Number[1] Argument.[,] OperatorPrefix.[-] "
     "Operand.Number[2] Function.Stop[]"},
    {"1*-2", "Operand.Number[1] OperatorInfix.Math[*] OperatorPrefix.[-] Operand.Number[2]"},
    {"1*+2", "Operand.Number[1] OperatorInfix.Math[*] Operand.Number[2]"},
    {"f(1)-2",
     "Function.Start[f] Operand.Number[1] Function.Stop[] OperatorInfix.Math[-] Operand.Number[2]"},
    {"10%-1", "Operand.Number[10] OperatorPostfix.[%] OperatorInfix.Math[-] Operand.Number[1]"},
    // Infix operators.
    {"2^3&\"x\"",
     "Operand.Number[2] OperatorInfix.Math[^] Operand.Number[3] OperatorInfix.Concatenation[&] "
     "Operand.Text[x]"},
    {"a<>b", "Operand.Range[a] OperatorInfix.Logical[<>] Operand.Range[b]"},
    {"a<=b", "Operand.Range[a] OperatorInfix.Logical[<=] Operand.Range[b]"},
    {"a>=b", "Operand.Range[a] OperatorInfix.Logical[>=] Operand.Range[b]"},
    {"a=b", "Operand.Range[a] OperatorInfix.Logical[=] Operand.Range[b]"},
    {"a<b", "Operand.Range[a] OperatorInfix.Logical[<] Operand.Range[b]"},
    // Blanks: ignored around the text and beside operators; between two
    // operands an intersection.
    {"  1  ", "Operand.Number[1]"},
    {"a1 - 2", "Operand.Range[a1] OperatorInfix.Math[-] Operand.Number[2]"},
    {"SUM( qty1 , 2 )",
     "Function.Start[SUM] Operand.Range[qty1] Argument.[,] Operand.Number[2] Function.Stop[]"},
    {"a1 b1", "Operand.Range[a1] OperatorInfix.Intersection[ ] Operand.Range[b1]"},
    {"(1) (2)",
     "Subexpression.Start[] Operand.Number[1] Subexpression.Stop[] OperatorInfix.Intersection[ ] "
     "Subexpression.Start[] Operand.Number[2] Subexpression.Stop[]"},
    // Array constants.
    {"{1,2;3}",
     "Function.Start[ARRAY] Function.Start[ARRAYROW] Operand.Number[1] Argument.[,] "
     "Operand.Number[2] Function.Stop[] Argument.[;] Function.Start[ARRAYROW] Operand.Number[3] "
     "Function.Stop[] Function.Stop[]"},
};

// A minus is read by what stands before it: in 10%-1 it follows a postfix operator and in f(1)-2 a
// closing parenthesis, so both are infix, while in 1*-2 it is a prefix.
TEST(Tokenize, TokenKinds) {
  for (const Case& c : kCases) {
    EXPECT_EQ(dump(tokenize(c.formula)), c.tokens) << "formula: " << c.formula;
  }
}

// Text the tokenizer cannot make sense of still yields tokens, which the
// evaluator rejects.
constexpr Case kMalformed[] = {
    {"", ""},
    {"   ", ""},
    {R"("abc)", "Unknown.Text[abc]"},
    {R"(a"b")", "Unknown.[a] Operand.Text[b]"},
    {"1)", "Operand.Number[1] Subexpression.Stop[]"},
    {"SUM(1", "Function.Start[SUM] Operand.Number[1]"},
    {"}", "Unknown.[}]"},
    {"1;2", "Operand.Number[1] Unknown.[;] Operand.Number[2]"},
    {"'open", "Operand.Range['open]"},
    {"[open", "Operand.Range[[open]"},
    {"#N", "Operand.Error[#N]"},
    {"\xff\xfe(", "Function.Start[\xff\xfe]"},
};

// Starts and stops need not pair up: "1)" gives a Stop with no Start and "SUM(1" a Start with no
// Stop, so a consumer must not assume balance. An unclosed text literal becomes Unknown.Text, but
// an unclosed quote or bracket in a name is still an ordinary Range.
TEST(Tokenize, MalformedText) {
  for (const Case& c : kMalformed) {
    EXPECT_EQ(dump(tokenize(c.formula)), c.tokens) << "formula: " << c.formula;
  }
}

}  // namespace
}  // namespace dbsheet::formula
