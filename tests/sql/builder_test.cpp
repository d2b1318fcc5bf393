// Tests of the SQL builder: what each function lets through, how it quotes
// it, and what it refuses. No database is involved; the statements are
// compared as text.

#include "sql/builder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace dbsheet::sql {
namespace {

using namespace std::literals;

// Printable form of a test input, so NUL and invalid UTF-8 bytes show.
std::string show(std::string_view text) { return quoteGo(text); }

// An input with the text it must turn into. The fields are string_views so that a literal with the
// sv suffix can carry a NUL byte; a plain C string would be cut short at it.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// The name is split at each dot and the parts are quoted separately, with no check that a part
// makes sense: "." is two empty parts and becomes "" "" joined by a dot. What lies between the
// dots is copied unchanged, so case, blanks and semicolons survive.
TEST(EscapeIdentifier, QuotesEveryDottedPart) {
  const auto cases = std::to_array<TextCase>({
      {"orders", R"("orders")"},
      {"test.orders", R"("test"."orders")"},
      {"test.orders.customer_id", R"("test"."orders"."customer_id")"},
      // Case, spaces and SQL punctuation stay inside the quotes.
      {"My Schema.Order Lines", R"("My Schema"."Order Lines")"},
      {"x; DROP TABLE y --", R"("x; DROP TABLE y --")"},
      {"O'Brien", R"("O'Brien")"},
      {"Straße", R"("Straße")"},
      // Empty parts are kept; the database rejects them, not the builder.
      {"", R"("")"},
      {"a..b", R"("a".""."b")"},
      {".", "\"\".\"\""},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    auto got = escapeIdentifier(c.input);
    // Stops the test on a refusal, because the next line dereferences the result, which is valid
    // only when it holds a value.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// A double quote would close the quoted name early, and a NUL cannot be part of a name. Either one
// in any part refuses the whole name: in test.or"ders.id the middle part is at fault, yet the
// error quotes all three.
TEST(EscapeIdentifier, RefusesDoubleQuoteAndNulWithWholeName) {
  const auto bad = std::to_array<std::string_view>({
      R"(a"b)",
      R"(")",
      R"(test.or"ders.id)",
      R"(x"; DROP TABLE y; --)",
      "a\0b"sv,
      "test.\0"sv,
  });
  for (std::string_view input : bad) {
    SCOPED_TRACE(show(input));
    auto got = escapeIdentifier(input);
    ASSERT_FALSE(got.has_value()) << *got;
    // Building the string from the view keeps its full length, so for the NUL inputs the bytes
    // after the NUL are compared too.
    EXPECT_EQ(got.error(), "Illegal identifier: " + std::string(input));
  }
}

// Whatever passes here is written into a statement unquoted by escapeIdentifierOrConstant, so the
// accepted grammar is deliberately narrow: a 64-bit integer, a simple quoted string, or a flat
// list of those. Valid SQL outside it, such as 1.5 or 'a''b', is still answered with false.
TEST(IsConstant, Forms) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  // The integer limits are tested on both sides: 9223372036854775807 passes and one more fails,
  // -9223372036854775808 passes and one less fails. A list is cut at its commas before the
  // elements are judged, so ('a,b') yields the halves 'a and b', neither of which is a constant.
  const auto cases = std::to_array<Case>({
      // Integers: sign, digits, 64-bit range and nothing else.
      {"0", true},
      {"42", true},
      {"-7", true},
      {"+7", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"1.5", false},
      {"1e3", false},
      {" 1", false},
      {"1 ", false},
      {"0x10", false},
      {"-", false},
      {"", false},
      // Quoted strings: exactly one quote at each end, none inside.
      {"''", true},
      {"'abc'", true},
      {"'a b -- c; d'", true},
      {"'%x_'", true},
      {"'", false},
      {"'''", false},
      {"''''", false},
      {"'a''b'", false},
      {"''a'", false},
      {"'a'b'", false},
      {"'a", false},
      {"a'", false},
      // A backslash could end the literal early where
      // standard_conforming_strings is off, so it is never a constant.
      {R"('a\')", false},
      {R"('a\b')", false},
      {"'a\0b'"sv, false},
      // Lists: flat, non-empty, no blanks beside commas.
      {"(1)", true},
      {"(1,2)", true},
      {"('a','b')", true},
      {"(-1,'x',+3)", true},
      {"('')", true},
      {"()", false},
      {"((1))", false},
      {"(1, 2)", false},
      {"(1 ,2)", false},
      {"(1,)", false},
      {"(,1)", false},
      {"(1", false},
      {"1)", false},
      {"(1.5)", false},
      {"(a)", false},
      // A comma inside a quoted element splits it into two halves.
      {"('a,b')", false},
      // The classic breakout for servers that read backslash escapes.
      {R"(('a\',' OR true --'))", false},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    EXPECT_EQ(isConstant(c.input), c.expected);
  }
}

// A constant is recognised first and passed through as it is; anything else is treated as a name.
// So 1.5, which is no constant here, is split at its dot into the two-part name "1"."5", and (1,
// 2) with its blank becomes one odd quoted name rather than a list.
TEST(EscapeIdentifierOrConstant, ConstantsPassNamesAreQuoted) {
  // The last entry needs the x delimiter because its text contains a parenthesis followed by a
  // double quote, which would end an ordinary raw string.
  const auto cases = std::to_array<TextCase>({
      {"42", "42"},
      {"'x'", "'x'"},
      {R"('a"b')", R"('a"b')"},  // harmless inside a string literal
      {"(1,2)", "(1,2)"},
      {"test.orders.id", R"("test"."orders"."id")"},
      {"1.5", R"("1"."5")"},
      {"'a''b'", R"("'a''b'")"},
      {"(1, 2)", R"x("(1, 2)")x"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    auto got = escapeIdentifierOrConstant(c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // Text that is neither a constant nor a legal name fails with the same message escapeIdentifier
  // gives.
  EXPECT_EQ(escapeIdentifierOrConstant(R"(t.x"y)").error(), R"(Illegal identifier: t.x"y)");
}

// Letters are judged by Unicode category, not by ASCII range: Cyrillic and Han letters pass, and
// so do title-case and modifier letters. ASCII digits fail in any position, as id2 shows, and so
// does the empty text.
TEST(IsValidForLabel, LettersAndUnderscoreOnly) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  // The invalid byte sequences at the end must yield false rather than be decoded leniently: an
  // overlong form or a surrogate is refused even though a lax decoder could turn it into a code
  // point.
  const auto cases = std::to_array<Case>({
      {"name", true},
      {"customer_id", true},
      {"_", true},
      {"OrderDate", true},
      {"Straße", true},
      {"имя", true},
      {"名前", true},
      {"", false},
      {"id2", false},
      {"2", false},
      {"first name", false},
      {"orders.id", false},
      {"a-b", false},
      {"a:b", false},
      {"a\0b"sv, false},
      {"€", false},
      {"a\u00A0b", false},  // no-break space
      // Digits, numbers, symbols and marks of other scripts are no letters.
      {"a\u0663", false},  // Arabic-Indic digit three
      {"\u0E50", false},   // Thai digit zero
      {"\u2160", false},   // Roman numeral one
      {"\u24B6", false},   // circled A
      {"a\u0903", false},  // Devanagari sign visarga
      {"\u01C5", true},    // title-case Dž
      {"\u02B0", true},    // modifier letter small h
      // Not valid UTF-8: Latin-1 byte, overlong "/", surrogate, beyond
      // U+10FFFF, truncated sequence, stray continuation byte.
      {"caf\xE9", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xC3", false},
      {"a\x80", false},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    EXPECT_EQ(isValidForLabel(c.input), c.expected);
  }
}

// The filter box as people type it, on a sheet of orders joined with
// customers; both tables have an "id" and a "name".
const std::vector<std::string> kSheetColumns = {"test.orders.id",      "test.orders.qty",
                                                "test.orders.name",    "test.customers.id",
                                                "test.customers.name", "test.customers.city"};

// Each filter of `cases` on `column` makes the clause expected.
void expectClauses(const FilterColumn& column, std::span<const TextCase> cases) {
  // Being a void function, this helper may use ASSERT macros, but a fatal failure returns from the
  // helper alone, not from the test that called it. The remaining cases are then skipped, so the
  // calling tests keep this call as their last step.
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    // The sheet's columns decide whether a word is read as a column or as a value, so the same
    // list goes with every filter. The filtered column itself need not be in it:
    // test.orders.placed and test.orders.doc are not.
    auto got = makeFilterClause(column, c.input, kSheetColumns);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->raw, c.expected);
  }
}

// On a number column a value must be a number, a quoted number or a known column. Numbers are
// written out bare with their thousands commas removed, so -1,234.5 becomes -1234.5, and != is
// turned into the standard <>.
TEST(MakeFilterClause, NumberColumn) {
  // The table part of this name matters for the bare word id: both tables have such a column, and
  // test.orders wins because qty belongs to it.
  const FilterColumn qty{"test.orders.qty", ValueKind::kNumber};
  // A list turns = into IN and <> into NOT IN, and a comparison with null turns them into IS NULL
  // and IS NOT NULL, since SQL's own = and <> never hold for NULL. A blank box yields TRUE, so the
  // clause can still be joined to others with AND without changing the result.
  const auto cases = std::to_array<TextCase>({
      // Every form that worked before still does.
      {"<=5", R"("test"."orders"."qty" <= 5)"},
      {">= 5", R"("test"."orders"."qty" >= 5)"},
      {"<5", R"("test"."orders"."qty" < 5)"},
      {"> -5", R"("test"."orders"."qty" > -5)"},
      {"=5", R"("test"."orders"."qty" = 5)"},
      {"= test.orders.id", R"("test"."orders"."qty" = "test"."orders"."id")"},
      // Was read as "<" and a column called ">5".
      {"<>5", R"("test"."orders"."qty" <> 5)"},
      {"!= 5", R"("test"."orders"."qty" <> 5)"},
      // Were split into two-part column names or refused.
      {"> 1.5", R"("test"."orders"."qty" > 1.5)"},
      {">1e7", R"("test"."orders"."qty" > 1e7)"},
      {"> -2.5E-3", R"("test"."orders"."qty" > -2.5E-3)"},
      {"> .5", R"("test"."orders"."qty" > .5)"},
      {"= 10,000,000", R"("test"."orders"."qty" = 10000000)"},
      {"-1,234.5", R"("test"."orders"."qty" = -1234.5)"},
      {"= '1.5'", R"("test"."orders"."qty" = '1.5')"},
      // Blanks around, and no operator at all meaning "=".
      {"= 5 ", R"("test"."orders"."qty" = 5)"},
      {"  42\t", R"("test"."orders"."qty" = 42)"},
      // Lists, with and without blanks, with or without an operator.
      {"= (6713451, 7636561)", R"("test"."orders"."qty" IN (6713451, 7636561))"},
      {"=(1,2)", R"("test"."orders"."qty" IN (1, 2))"},
      {"(1 , 2.5 ,-3)", R"("test"."orders"."qty" IN (1, 2.5, -3))"},
      {"in (1,2)", R"("test"."orders"."qty" IN (1, 2))"},
      {"<> (1, 2)", R"("test"."orders"."qty" NOT IN (1, 2))"},
      {"Not In(1)", R"("test"."orders"."qty" NOT IN (1))"},
      {"('1', 2)", R"("test"."orders"."qty" IN ('1', 2))"},
      // In a list the comma separates values, never thousands.
      {"(1,000)", R"("test"."orders"."qty" IN (1, 000))"},
      // Null tests, in any case and spacing.
      {"IS NULL", R"("test"."orders"."qty" IS NULL)"},
      {"is  not\tnull ", R"("test"."orders"."qty" IS NOT NULL)"},
      {"= null", R"("test"."orders"."qty" IS NULL)"},
      {"!= NULL", R"("test"."orders"."qty" IS NOT NULL)"},
      // LIKE reads the number as text.
      {"like '1%'", R"(CAST("test"."orders"."qty" AS text) LIKE '1%')"},
      {"LIKE'%5_'", R"(CAST("test"."orders"."qty" AS text) LIKE '%5_')"},
      {"not like 1%", R"(CAST("test"."orders"."qty" AS text) NOT LIKE '1%')"},
      // A bare column name: the filtered column's own table first, so a
      // name two tables share is never ambiguous; then any table.
      {"= id", R"("test"."orders"."qty" = "test"."orders"."id")"},
      {"> customers.id", R"("test"."orders"."qty" > "test"."customers"."id")"},
      // A blank box filters nothing.
      {"  ", "TRUE"},
  });
  expectClauses(qty, cases);
}

// On a text column a word is first looked up among the sheet's columns and becomes a literal when
// nothing matches: name finds test.customers.name, Rock finds nothing. Operator words need a
// boundary after them, so Indigo, Isabel and Likely stay values instead of being read as IN, IS
// and LIKE.
TEST(MakeFilterClause, TextColumn) {
  const FilterColumn city{"test.customers.city", ValueKind::kText};
  // For '''' the outer quotes delimit the text and the doubled pair inside is one quote, which
  // leaves chr(39) alone. O'Brien typed without outer quotes gives the same clause as 'O''Brien'.
  // In the list the comma of 'b,c' is inside quotes and does not separate values, unlike in
  // isConstant, which cuts there.
  const auto cases = std::to_array<TextCase>({
      // A bare word that names no column is text; was a column "Rock".
      {"=Rock", R"("test"."customers"."city" = 'Rock')"},
      {"Rock", R"("test"."customers"."city" = 'Rock')"},
      {"= Rio de Janeiro ", R"("test"."customers"."city" = 'Rio de Janeiro')"},
      {"<> 'Rock'", R"("test"."customers"."city" <> 'Rock')"},
      {"=   'abc'", R"("test"."customers"."city" = 'abc')"},
      // Numbers are text here, and PostgreSQL reads them as the column's type.
      {"= 1.5", R"("test"."customers"."city" = '1.5')"},
      {"10,000", R"("test"."customers"."city" = '10,000')"},
      // Quotes inside text: doubled in the box, never written inside a
      // literal (chr(39)), and backslashes likewise (chr(92)).
      {"= 'O''Brien'", R"("test"."customers"."city" = ('O' || chr(39) || 'Brien'))"},
      {"O'Brien", R"("test"."customers"."city" = ('O' || chr(39) || 'Brien'))"},
      {R"(= 'a\')", R"("test"."customers"."city" = ('a' || chr(92)))"},
      {"= ''''", R"("test"."customers"."city" = (chr(39)))"},
      {"= ''", R"("test"."customers"."city" = '')"},
      {"LIKE 'r%'", R"("test"."customers"."city" LIKE 'r%')"},
      {"ilike 'r%'", R"("test"."customers"."city" ILIKE 'r%')"},
      {"Not ILike r%", R"("test"."customers"."city" NOT ILIKE 'r%')"},
      {"in ('a', 'b,c', d)", R"("test"."customers"."city" IN ('a', 'b,c', 'd'))"},
      // A word that names a column compares with it: its own table first.
      {"= name", R"("test"."customers"."city" = "test"."customers"."name")"},
      {"orders.name", R"("test"."customers"."city" = "test"."orders"."name")"},
      // Words that merely start like keywords are values.
      {"Indigo", R"("test"."customers"."city" = 'Indigo')"},
      {"Isabel", R"("test"."customers"."city" = 'Isabel')"},
      {"Likely", R"("test"."customers"."city" = 'Likely')"},
  });
  expectClauses(city, cases);
}

// A date, json, uuid or other column: values are text literals that
// PostgreSQL reads as the column's type, and LIKE, which it has only for
// text, compares the column's text form.
TEST(MakeFilterClause, OtherColumn) {
  // Unlike on a number column, 5 is written as '5' here. The plain comparison leaves the column as
  // it is, so it follows the column type's own order; the cast to text is added for LIKE and
  // ILIKE.
  const FilterColumn at{"test.orders.placed", ValueKind::kOther};
  const auto cases = std::to_array<TextCase>({
      {"2024-01-02", R"("test"."orders"."placed" = '2024-01-02')"},
      {"> 5", R"("test"."orders"."placed" > '5')"},
      {"LIKE 2024-01%", R"(CAST("test"."orders"."placed" AS text) LIKE '2024-01%')"},
      {"not ilike '%x%'", R"(CAST("test"."orders"."placed" AS text) NOT ILIKE '%x%')"},
  });
  expectClauses(at, cases);
}

// json, xml and the geometric types have neither = nor an order: whatever
// the operator, their text form is compared.
TEST(MakeFilterClause, TextFormColumn) {
  // IS NULL is the one form that leaves the column uncast: it needs no comparison operator of the
  // type.
  const FilterColumn doc{"test.orders.doc", ValueKind::kTextForm};
  const auto cases = std::to_array<TextCase>({
      {R"({"a": 1})", R"(CAST("test"."orders"."doc" AS text) = '{"a": 1}')"},
      {"<> 5", R"(CAST("test"."orders"."doc" AS text) <> '5')"},
      {"in ('[1]', x)", R"(CAST("test"."orders"."doc" AS text) IN ('[1]', 'x'))"},
      {"like '%a%'", R"(CAST("test"."orders"."doc" AS text) LIKE '%a%')"},
      {"is null", R"("test"."orders"."doc" IS NULL)"},
  });
  expectClauses(doc, cases);
}

// Regression: a filter of 21.35 on a real column found no row the grid
// shows as 21.35 (the float nearest it is not the numeric 21.35): a number
// on a real or double precision column is a literal of the column's type,
// as psql's price = '21.35' is.
TEST(MakeFilterClause, FloatColumnComparesAsItsOwnType) {
  const FilterColumn price{"t.p.price", ValueKind::kNumber, /*inexact=*/true};
  const auto cases = std::to_array<TextCase>({
      {"21.35", R"("t"."p"."price" = '21.35')"},
      {"> 0.1", R"("t"."p"."price" > '0.1')"},
      {"= 10,000.5", R"("t"."p"."price" = '10000.5')"},
      {"(0.05, 1e3)", R"("t"."p"."price" IN ('0.05', '1e3'))"},
      {"= '21.35'", R"("t"."p"."price" = '21.35')"},
      {"like 21%", R"(CAST("t"."p"."price" AS text) LIKE '21%')"},
  });
  expectClauses(price, cases);
  Column real;
  real.name = "price";
  real.dataType = "real";
  EXPECT_TRUE(filterColumn("t.p.price", real).inexact);
  real.dataType = "numeric";
  EXPECT_FALSE(filterColumn("t.p.price", real).inexact);
}

// Regression: a value in parentheses was always read as a list: a point's
// (0,0) became IN ('0', '0') and found nothing, a phone number (171)
// 555-7788 was refused as a list. A list is one parenthesised whole, on a
// column whose values are not written in parentheses themselves.
TEST(MakeFilterClause, ParenthesesThatAreNoListAreTheValue) {
  expectClauses(FilterColumn{"t.s.pt", ValueKind::kTextForm},
                std::to_array<TextCase>({
                    {"(0,0)", R"(CAST("t"."s"."pt" AS text) = '(0,0)')"},
                    {"<> (1,2)", R"(CAST("t"."s"."pt" AS text) <> '(1,2)')"},
                }));
  expectClauses(FilterColumn{"t.s.phone", ValueKind::kText},
                std::to_array<TextCase>({
                    {"(171) 555-7788", R"("t"."s"."phone" = '(171) 555-7788')"},
                    {"(1) (2)", R"("t"."s"."phone" = '(1) (2)')"},
                    {"(a, b)", R"("t"."s"."phone" IN ('a', 'b'))"},
                }));
}

// Criteria of SUMIF and COUNTIF: no column names are known, so every word
// is text, as a spreadsheet reads criteria.
TEST(MakeFilterClause, CriterionOfUnknownKind) {
  // Without a kind the value's own form decides: 5 and 1.5 are written bare as numbers and USA
  // becomes a literal. Even test.orders.price, which would match a column on the sheet, ends up as
  // quoted text because there are no names to match it with.
  const auto cases = std::to_array<TextCase>({
      {"USA", R"("t"."c" = 'USA')"},
      {"5", R"("t"."c" = 5)"},
      {">1.5", R"("t"."c" > 1.5)"},
      {"= test.orders.price", R"("t"."c" = 'test.orders.price')"},
      {"LIKE 'a%'", R"(CAST("t"."c" AS text) LIKE 'a%')"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.input));
    // The two-argument form takes a column name alone, without a kind and without the sheet's
    // columns.
    auto got = makeFilterClause("t.c", c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->raw, c.expected);
  }
}

TEST(MakeFilterClause, Refusals) {
  struct Case {
    std::string_view lhs;
    ValueKind kind;
    std::string_view filter;
    std::string_view error;
  };
  const auto cases = std::to_array<Case>({
      {"t.genre_id", ValueKind::kNumber, "=Rock", "genre_id is a number: Rock cannot be compared"},
      {"t.genre_id", ValueKind::kNumber, "'abc'", "genre_id is a number: 'abc' cannot be compared"},
      {"t.genre_id", ValueKind::kNumber, "(1, x)", "genre_id is a number: x cannot be compared"},
      // Regression: said the quote did not end, where it did, before " OR true".
      {"t.c", ValueKind::kOther, "= 'x' OR true",
       "c: the quoted text 'x' ends before OR true; put the whole value inside the quotes (a "
       "quote inside is written '')"},
      {"t.genre_id", ValueKind::kNumber, "in (1,)", "genre_id: a value is missing after IN"},
      {"t.genre_id", ValueKind::kNumber, "()", "genre_id: a value is missing after IN"},
      {"t.c", ValueKind::kOther, "=", "c: a value is missing after ="},
      {"t.c", ValueKind::kOther, "like  ", "c: a value is missing after LIKE"},
      {"t.c", ValueKind::kOther, "in 1", "c: a list goes in parentheses: IN (1, 2)"},
      {"t.c", ValueKind::kOther, "in (1", "c: a list goes in parentheses: IN (1, 2)"},
      {"t.c", ValueKind::kOther, "is null x", "c: nothing may follow IS NULL"},
      {"t.c", ValueKind::kOther, "= 'abc",
       "c: text in quotes must end with a quote; write a quote inside as '': 'abc"},
      {"t.c", ValueKind::kOther, "= 'a'b'",
       "c: the quoted text 'a' ends before b'; put the whole value inside the quotes (a quote "
       "inside is written '')"},
      // A parenthesised value that is no list, on a number column.
      {"t.phone", ValueKind::kNumber, "(171) 555-7788",
       "phone is a number: (171) 555-7788 cannot be compared"},
      {"t.c", ValueKind::kOther, "= a\0b"sv, "c: the filter holds a NUL byte"},
      {R"(t."c)", ValueKind::kOther, "=1", R"(Illegal identifier: t."c)"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.lhs) + " " + show(c.filter));
    auto got = makeFilterClause({std::string(c.lhs), c.kind}, c.filter, {});
    ASSERT_FALSE(got.has_value()) << got->raw;
    EXPECT_EQ(got.error(), c.error);
  }
}

// The names are compared with what information_schema reports for a column. The kind then steers
// makeFilterClause: number columns refuse text, text columns use LIKE directly, and text-form
// columns are cast before they are compared. Note that jsonb is kOther while json is kTextForm, as
// jsonb has comparison operators and json does not.
TEST(KindOfType, ByInformationSchemaName) {
  for (auto t : {"smallint", "integer", "bigint", "numeric", "real", "double precision"}) {
    EXPECT_EQ(kindOfType(t), ValueKind::kNumber) << t;
  }
  for (auto t : {"text", "character varying", "character", "name", "USER-DEFINED"}) {
    EXPECT_EQ(kindOfType(t), ValueKind::kText) << t;
  }
  for (auto t : {"json", "xml", "point", "polygon", "circle"}) {
    EXPECT_EQ(kindOfType(t), ValueKind::kTextForm) << t;
  }
  for (auto t : {"date", "timestamp with time zone", "boolean", "uuid", "jsonb", "ARRAY"}) {
    EXPECT_EQ(kindOfType(t), ValueKind::kOther) << t;
  }
  // An empty type name is kept apart from kOther: kUnknown lets the value's form decide, as in the
  // criterion cases above.
  EXPECT_EQ(kindOfType(""), ValueKind::kUnknown);
}

// The data type alone cannot tell an enum from citext, since both report USER-DEFINED, so the type
// name settles it. A schema in front is ignored: ext.citext counts like citext. With no type name
// the answer falls back to text, the same as kindOfType gives for USER-DEFINED.
TEST(KindOfColumn, OnlyCitextOfTheUserDefinedTypesIsText) {
  struct Case {
    const char* dataType;
    const char* typeName;
    ValueKind kind;
  };
  // The type name may also arrive in dataType itself, as in the citext and mpaa_rating rows that
  // lack USER-DEFINED; the outcome has to be the same as for the USER-DEFINED spelling.
  const Case cases[] = {
      {"USER-DEFINED", "citext", ValueKind::kText},
      {"USER-DEFINED", "ext.citext", ValueKind::kText},
      {"USER-DEFINED", "mpaa_rating", ValueKind::kOther},
      {"USER-DEFINED", "hstore", ValueKind::kOther},
      {"USER-DEFINED", "fx.spot", ValueKind::kOther},
      {"USER-DEFINED", "", ValueKind::kText},  // the name not known
      {"citext", "citext", ValueKind::kText},  // in a materialized view
      {"mpaa_rating", "mpaa_rating", ValueKind::kOther},
      {"text", "text", ValueKind::kText},
      {"integer", "integer", ValueKind::kNumber},
      {"json", "json", ValueKind::kTextForm},
  };
  for (const auto& c : cases) {
    // A fresh column per case, with just the two fields under test set, so nothing carries over
    // from the case before.
    Column column;
    column.dataType = c.dataType;
    column.typeName = c.typeName;
    EXPECT_EQ(kindOfColumn(column), c.kind) << c.dataType << " " << c.typeName;
  }
}

// The operator is matched exactly against a short list that is narrower than what makeFilterClause
// writes: <> is refused here. Both sides may be constants or names, and the three checks run in a
// fixed order, which decides the error when several things are wrong.
TEST(MakeClause, ChecksLeftThenRightThenOperator) {
  EXPECT_EQ(makeClause("1", "=", "1")->raw, "1 = 1");
  EXPECT_EQ(makeClause("a", "like", "'x'").error(), "Illegal operator: like");
  EXPECT_EQ(makeClause("a", "<>", "1").error(), "Illegal operator: <>");
  EXPECT_EQ(makeClause("a", "= 1 OR", "1").error(), "Illegal operator: = 1 OR");
  // All three arguments are bad in this call and the left side is reported; in the next one the
  // right side and the operator are bad and the right side is reported.
  EXPECT_EQ(makeClause(R"(a")", "<>", R"(b")").error(),
            R"(Illegal left-hand side of clause: a" (Illegal identifier: a"))");
  EXPECT_EQ(makeClause("a", "<>", R"(b")").error(),
            R"(Illegal right-hand side of clause: b" (Illegal identifier: b"))");
}

// The cast and the alias are independent, and an empty string leaves either one out: with both
// empty the result is just the quoted name. The alias is quoted like a name, so Col Alias may hold
// a blank.
TEST(MakeCast, TypeAndAlias) {
  struct Case {
    std::string_view identifier, castType, alias, expected;
  };
  const auto cases = std::to_array<Case>({
      {"t.c", "", "", R"("t"."c")"},
      {"t.c", "text", "", R"(CAST("t"."c" AS text))"},
      {"t.c", "numeric", "total", R"(CAST("t"."c" AS numeric) AS "total")"},
      {"c", "", "Col Alias", R"("c" AS "Col Alias")"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.identifier) + " " + show(c.castType) + " " + show(c.alias));
    auto got = makeCast(c.identifier, c.castType, c.alias);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->raw, c.expected);
  }
}

// The type is written into the statement unquoted, so it has to match a supported name exactly,
// case included: text passes and TEXT does not. That exact match is also what keeps "text) --"
// from closing the cast.
TEST(MakeCast, Refusals) {
  struct Case {
    std::string_view identifier, castType, alias, error;
  };
  // In the fourth case both the name and the type are bad and the error is about the name, so the
  // identifier is checked before the type.
  const auto cases = std::to_array<Case>({
      {"t.c", "int", "", "Unsupported SQL type: int"},
      {"t.c", "TEXT", "", "Unsupported SQL type: TEXT"},
      {"t.c", "text) --", "", "Unsupported SQL type: text) --"},
      {R"(t"c)", "int", "", R"(Illegal identifier: t"c)"},
      {"t.c", "text", R"(a")", R"(Illegal identifier: a")"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.identifier) + " " + show(c.castType) + " " + show(c.alias));
    auto got = makeCast(c.identifier, c.castType, c.alias);
    ASSERT_FALSE(got.has_value()) << got->raw;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(MakeNotNullAndOrderExpr, QuoteTheName) {
  EXPECT_EQ(makeNotNull("test.orders.id")->raw, R"("test"."orders"."id" IS NOT NULL)");
  EXPECT_EQ(makeOrderExpr("test.orders.id", true)->raw, R"("test"."orders"."id" ASC)");
  EXPECT_EQ(makeOrderExpr("test.orders.id", false)->raw, R"("test"."orders"."id" DESC)");
  // NULL after the values both ways: ASC does that already.
  EXPECT_EQ(makeOrderExpr("t.c", true, Nulls::kLast)->raw, R"("t"."c" ASC)");
  EXPECT_EQ(makeOrderExpr("t.c", false, Nulls::kLast)->raw, R"("t"."c" DESC NULLS LAST)");
  EXPECT_EQ(makeTextOrderExpr("t.c", false, Nulls::kLast)->raw,
            R"(CAST("t"."c" AS text) DESC NULLS LAST)");
  EXPECT_EQ(makeNotNull(R"(a"b)").error(), R"(Illegal identifier: a"b)");
  EXPECT_EQ(makeOrderExpr(R"(a"b)", true).error(), R"(Illegal identifier: a"b)");
}

// A two-column key in which the source and target columns pair up by position: order_id with id,
// shop_id with shop. It is returned by value, so a test can damage its own copy without touching
// the others.
ForeignKey orderLineToOrder() {
  return {.sourceTableName = "test.order_lines",
          .targetTableName = "test.orders",
          .sourceColNames = {"order_id", "shop_id"},
          .targetColNames = {"id", "shop"}};
}

// The pairs appear in the order of the key's column lists, and every column is qualified with its
// table, because both sides of a join may use the same column name.
TEST(ToJoinClause, CompositeKeyJoinsEqualitiesWithAnd) {
  auto got = toJoinClause(orderLineToOrder(), "test.orders");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got,
            R"(LEFT JOIN "test"."orders" ON "test"."order_lines"."order_id" = "test"."orders"."id")"
            R"( AND "test"."order_lines"."shop_id" = "test"."orders"."shop")");
}

TEST(ToJoinClause, CatalogNamesStayNames) {
  // Joined with "." these read 's.t.c' and 'x.y.z', which look like string
  // constants; they must still be quoted as names.
  ForeignKey fkey{.sourceTableName = "'s.t",
                  .targetTableName = "'x.y",
                  .sourceColNames = {"c'"},
                  .targetColNames = {"z'"}};
  // The quote characters sit at the outer ends of the joined text, so isConstant would accept it.
  // The expected clause shows 's, t and c' as three separately quoted parts instead.
  EXPECT_EQ(*toJoinClause(fkey, "'x.y"), R"(LEFT JOIN "'x"."y" ON "'s"."t"."c'" = "'x"."y"."z'")");
}

// Each key gets one defect, so an error can be traced to it. The messages nest: the join's text
// wraps the message about the clause side, which in turn wraps the one about the identifier.
TEST(ToJoinClause, Refusals) {
  ForeignKey badSource = orderLineToOrder();
  badSource.sourceColNames[1] = R"(shop"id)";
  ForeignKey badTarget = orderLineToOrder();
  badTarget.targetColNames[0] = R"(i"d)";
  ForeignKey uneven = orderLineToOrder();
  uneven.targetColNames.pop_back();
  ForeignKey empty = orderLineToOrder();
  empty.sourceColNames.clear();
  empty.targetColNames.clear();

  // Here the key is intact and the table argument is bad; the error is the plain identifier one,
  // without the JOIN wording around it.
  EXPECT_EQ(toJoinClause(orderLineToOrder(), R"(test."orders)").error(),
            R"(Illegal identifier: test."orders)");
  EXPECT_EQ(toJoinClause(badSource, "test.orders").error(),
            R"(Illegal clause in JOIN: Illegal left-hand side of clause: test.order_lines.shop"id)"
            R"( (Illegal identifier: test.order_lines.shop"id))");
  EXPECT_EQ(toJoinClause(badTarget, "test.orders").error(),
            R"(Illegal clause in JOIN: Illegal right-hand side of clause: test.orders.i"d)"
            R"( (Illegal identifier: test.orders.i"d))");
  // A key whose column lists differ in length cannot be paired, and one with no columns would
  // leave ON without a condition, so both are refused. The test pins just the start of the message
  // and leaves the detail after it open.
  for (const ForeignKey& fkey : {uneven, empty}) {
    SCOPED_TRACE(fkey.toString());
    auto got = toJoinClause(fkey, "test.orders");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().starts_with("Illegal clause in JOIN: ")) << got.error();
  }
}

// Columns, filters and orders arrive as finished SafeSQL and are copied in as they stand; table
// names are still quoted here. Filters are joined with AND and the other two lists with commas.
TEST(MakeSelectStmt, Statements) {
  const std::vector<SafeSQL> columns = {{R"("test"."orders"."id")"}, {R"("test"."orders"."qty")"}};
  const std::vector<SafeSQL> filters = {{R"("test"."orders"."qty" > 1)"},
                                        {R"("test"."orders"."id" < 9)"}};
  const std::vector<SafeSQL> orders = {{R"("test"."orders"."id" ASC)"},
                                       {R"("test"."orders"."qty" DESC)"}};
  struct Case {
    std::string_view name;
    std::vector<std::string> tableNames;
    std::vector<ForeignKey> joins;
    std::vector<SafeSQL> columns, filters, orders;
    // Adds LIMIT $1 OFFSET $2 at the end. The numbers are not written into the statement but bound
    // when it runs, limit first and offset second.
    bool limit;
    std::string_view expected;
  };
  // An empty list drops its whole clause, keyword included, so no bare WHERE or ORDER BY is left
  // over. Columns are the exception: without any, SELECT stays with two blanks before FROM, which
  // PostgreSQL accepts as a select of zero columns.
  const std::vector<Case> cases = {
      {"bare",
       {"test.orders"},
       {},
       columns,
       {},
       {},
       false,
       R"(SELECT "test"."orders"."id", "test"."orders"."qty" FROM "test"."orders")"},
      {"no columns", {"test.orders"}, {}, {}, {}, {}, false, R"(SELECT  FROM "test"."orders")"},
      {"base name keeps case and blanks",
       {"Sales.Order Lines"},
       {},
       {},
       {},
       {},
       false,
       R"(SELECT  FROM "Sales"."Order Lines")"},
      {"everything",
       {"test.order_lines", "test.orders"},
       {orderLineToOrder()},
       columns,
       filters,
       orders,
       true,
       R"(SELECT "test"."orders"."id", "test"."orders"."qty" FROM "test"."order_lines")"
       R"( LEFT JOIN "test"."orders" ON "test"."order_lines"."order_id" = "test"."orders"."id")"
       R"( AND "test"."order_lines"."shop_id" = "test"."orders"."shop")"
       R"( WHERE "test"."orders"."qty" > 1 AND "test"."orders"."id" < 9)"
       R"( ORDER BY "test"."orders"."id" ASC, "test"."orders"."qty" DESC LIMIT $1 OFFSET $2)"},
      {"order without where",
       {"test.orders"},
       {},
       {columns[0]},
       {},
       {orders[0]},
       false,
       R"(SELECT "test"."orders"."id" FROM "test"."orders" ORDER BY "test"."orders"."id" ASC)"},
      {"where and limit",
       {"test.orders"},
       {},
       {columns[0]},
       {filters[0]},
       {},
       true,
       R"(SELECT "test"."orders"."id" FROM "test"."orders")"
       R"( WHERE "test"."orders"."qty" > 1 LIMIT $1 OFFSET $2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = makeSelectStmt(c.tableNames, c.joins, c.columns, c.filters, c.orders, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// The first table is the base and each further one is brought in by the join one place before it,
// hence one more table than joins. An empty table list fails the same count check, so the base is
// never read from an empty vector.
TEST(MakeSelectStmt, Refusals) {
  struct Case {
    std::vector<std::string> tableNames;
    std::vector<ForeignKey> joins;
    std::string_view error;
  };
  const std::string_view countError = "MakeSelectStmt needs one more table name than joins";
  // The last two cases put a bad name first as the base and then as a joined table, since the two
  // are written at different places in the statement.
  const std::vector<Case> cases = {
      {{}, {}, countError},
      {{"test.order_lines"}, {orderLineToOrder()}, countError},
      {{"test.order_lines", "test.orders"}, {}, countError},
      {{R"(test."orders)"}, {}, R"(Illegal identifier: test."orders)"},
      {{"test.order_lines", R"(test.ord"ers)"},
       {orderLineToOrder()},
       R"(Illegal identifier: test.ord"ers)"},
  };
  for (const auto& c : cases) {
    // The cases have no names of their own, so the table list serves to identify them in a
    // failure.
    SCOPED_TRACE(::testing::PrintToString(c.tableNames));
    auto got = makeSelectStmt(c.tableNames, c.joins, {}, {}, {}, false);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// A table that appears twice in a sheet: the second instance reads the
// table under an alias, and the key's ends name the instances it joins.
TEST(MakeSelectStmt, AliasedInstances) {
  // The key starts from the base instance under its full name and ends at the alias. If both ends
  // said s.employee, the ON condition would compare a row with itself instead of with its manager.
  const ForeignKey toManager{.sourceTableName = "s.employee",
                             .targetTableName = "employee~reports_to",
                             .sourceColNames = {"reports_to"},
                             .targetColNames = {"id"}};
  const ForeignKey toLanguage{.sourceTableName = "s.film",
                              .targetTableName = "s.language",
                              .sourceColNames = {"language_id"},
                              .targetColNames = {"id"}};
  // Differs from the key above it in the column it starts from and in its target, which is the
  // alias rather than s.language; the two joins would otherwise claim the same table name twice.
  const ForeignKey toOriginal{.sourceTableName = "s.film",
                              .targetTableName = "language~original_language_id",
                              .sourceColNames = {"original_language_id"},
                              .targetColNames = {"id"}};
  struct Case {
    std::string_view name;
    // In each pair the first part is the instance's name and the second the table it reads. An
    // empty second part means the name is the table itself, and no AS is written.
    std::vector<FromTable> tables;
    std::vector<ForeignKey> joins;
    std::vector<SafeSQL> columns, orders;
    std::string_view expected;
  };
  // An alias is quoted as one name while a table name is split at its dot: "employee~reports_to"
  // beside "s"."employee". Columns and ON conditions refer to the alias, because once a table has
  // one, PostgreSQL no longer accepts the original name for that instance.
  const std::vector<Case> cases = {
      {"self join",
       {{"s.employee", ""}, {"employee~reports_to", "s.employee"}},
       {toManager},
       {{R"("employee~reports_to"."name")"}},
       {{R"("employee~reports_to"."name" ASC)"}},
       R"(SELECT "employee~reports_to"."name" FROM "s"."employee")"
       R"( LEFT JOIN "s"."employee" AS "employee~reports_to")"
       R"( ON "s"."employee"."reports_to" = "employee~reports_to"."id")"
       R"( ORDER BY "employee~reports_to"."name" ASC)"},
      {"two keys to one table",
       {{"s.film", ""}, {"s.language", ""}, {"language~original_language_id", "s.language"}},
       {toLanguage, toOriginal},
       {},
       {},
       R"(SELECT  FROM "s"."film")"
       R"( LEFT JOIN "s"."language" ON "s"."film"."language_id" = "s"."language"."id")"
       R"( LEFT JOIN "s"."language" AS "language~original_language_id")"
       R"( ON "s"."film"."original_language_id" = "language~original_language_id"."id")"},
      // A pushed-down aggregate over one instance alone.
      {"aliased base",
       {{"employee~reports_to", "s.employee"}},
       {},
       {{R"("employee~reports_to"."id")"}},
       {},
       R"(SELECT "employee~reports_to"."id" FROM "s"."employee" AS "employee~reports_to")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = makeSelectStmt(c.tables, c.joins, c.columns, {}, c.orders, false);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(MakeSelectStmt, AliasRefusals) {
  // An alias is one name: a "." would make it a qualified one, and a quote
  // or NUL could end it.
  const ForeignKey key{.sourceTableName = "s.a",
                       .targetTableName = "x",
                       .sourceColNames = {"b_id"},
                       .targetColNames = {"id"}};
  // An empty alias is refused although its table is given; the empty text has a meaning in the
  // table part of the pair, not in the name part.
  const auto cases = std::to_array<std::string_view>({"", "s.x", R"(x"y)", "x\0y"sv});
  for (std::string_view alias : cases) {
    SCOPED_TRACE(show(alias));
    const std::string expected = "Illegal alias: " + std::string(alias);
    // The key's target x matches none of the aliases. The expected error is still the one about
    // the alias, so that is reported ahead of anything about the join.
    auto joined = makeSelectStmt(std::vector<FromTable>{{"s.a", ""}, {std::string(alias), "s.b"}},
                                 {key}, {}, {}, {}, false);
    ASSERT_FALSE(joined.has_value()) << *joined;
    EXPECT_EQ(joined.error(), expected);
    // The same alias as the base table with no joins, since FROM and JOIN are written at separate
    // places and both have to check it.
    auto base =
        makeSelectStmt(std::vector<FromTable>{{std::string(alias), "s.b"}}, {}, {}, {}, {}, false);
    ASSERT_FALSE(base.has_value()) << *base;
    EXPECT_EQ(base.error(), expected);
  }
}

// Placeholders follow the map's own order, which is sorted by name and not by how the values were
// listed: customer_id is $1 and note $2. The caller has to bind the values by walking the same
// map. Returned columns keep the order given and are cast to text.
TEST(MakeInsertStmt, Statements) {
  const std::map<std::string, std::string> values = {{"note", "hi"}, {"customer_id", "3"}};
  EXPECT_EQ(*makeInsertStmt("test.orders", values, {}),
            R"(INSERT INTO "test"."orders" ("customer_id", "note") VALUES ($1, $2))");
  EXPECT_EQ(*makeInsertStmt("test.orders", values, {"id", "Shop Id"}),
            R"(INSERT INTO "test"."orders" ("customer_id", "note") VALUES ($1, $2))"
            R"( RETURNING CAST("id" AS text), CAST("Shop Id" AS text))");
  // Regression: names were written bare and had to be letters and "_", so
  // chinook's "LastName" failed in the database and pagila's "address2"
  // was refused.
  const std::map<std::string, std::string> real = {
      {"LastName", "x"}, {"Billing City", "y"}, {"address2", "z"}, {"a.b", "w"}};
  // The sort compares bytes, so capitals come before small letters and "a.b" before "address2". A
  // dot in a column name does not split it: "a.b" is one quoted column, whereas the dot in
  // chinook.Employee separates schema and table.
  EXPECT_EQ(*makeInsertStmt("chinook.Employee", real, {}),
            R"(INSERT INTO "chinook"."Employee" ("Billing City", "LastName", "a.b", "address2"))"
            R"( VALUES ($1, $2, $3, $4))");
}

// A column name is held to stricter rules than a table name: the empty one is refused here, while
// escapeIdentifier would quote it. An empty value map is refused even when columns are to be
// returned, since there would be nothing to list after the table.
TEST(MakeInsertStmt, Refusals) {
  struct Case {
    std::string_view tableName;
    std::map<std::string, std::string> values;
    std::vector<std::string> returning;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"test.orders", {}, {"id"}, "All fields are empty"},
      {R"(test."orders)", {}, {}, R"(Illegal identifier: test."orders)"},
      {"test.orders",
       {{"note", "x"}, {"a\") VALUES (1); --", "x"}},
       {},
       "Invalid column name: a\") VALUES (1); --"},
      {"test.orders", {{"", "x"}}, {}, "Invalid column name: "},
      {"test.orders", {{"note", "x"}}, {R"(i"d)"}, R"(Illegal identifier: i"d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.tableName) + " " + ::testing::PrintToString(c.values));
    auto got = makeInsertStmt(c.tableName, c.values, c.returning);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// The keys are merged into the caller's map first and the placeholders numbered over the result:
// id, note, qty become $1, $2, $3. That is why WHERE uses $1 and SET starts at $2. After the call
// the map holds exactly the parameters to bind, in order.
TEST(MakeUpdateStmt, BindsKeysIntoValues) {
  std::map<std::string, std::string> values = {{"note", "hi"}, {"qty", ""}};
  auto got = makeUpdateStmt("test.orders", values, {{"id", "7"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, R"(UPDATE "test"."orders" SET "note" = $2, "qty" = $3 WHERE "id" = $1)");
  // The empty text of qty is kept as a value and still gets its placeholder; dropping it would
  // shift the numbers of whatever follows.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"id", "7"}, {"note", "hi"}, {"qty", ""}}));
}

// A name has one slot in the map, so it cannot carry a new key value and the current one at once.
// The key wins: id 99 becomes 7 and shop 2 becomes 1. SET then assigns both columns the value
// WHERE already matches, and note is the one column that changes.
TEST(MakeUpdateStmt, KeyColumnInValuesKeepsItsCurrentValue) {
  std::map<std::string, std::string> values = {{"id", "99"}, {"shop", "2"}, {"note", "x"}};
  auto got = makeUpdateStmt("test.orders", values, {{"id", "7"}, {"shop", "1"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, R"(UPDATE "test"."orders" SET "id" = $1, "note" = $2, "shop" = $3)"
                  R"( WHERE "id" = $1 AND "shop" = $3)");
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"id", "7"}, {"note", "x"}, {"shop", "1"}}));
}

// The map is an in-out argument, so the checks have to finish before any key is merged into it. A
// caller that gets an error can then go on using its values as they were.
TEST(MakeUpdateStmt, RefusalsLeaveValuesAlone) {
  struct Case {
    std::string_view tableName;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> primaryKeys;
    std::string_view error;
  };
  // Without a primary key the statement would have no WHERE and would change every row, so it is
  // refused. An empty map is refused as well, though merging the key would have given it an entry:
  // the check is about the values the caller passed in.
  const std::vector<Case> cases = {
      {R"(test."orders)", {{"note", "x"}}, {{"id", "1"}}, R"(Illegal identifier: test."orders)"},
      {"test.orders", {{R"(no"te)", "x"}}, {{"id", "1"}}, R"(Invalid column name: no"te)"},
      // A key name must not end its quotes and carry SQL after them.
      {"test.orders",
       {{"note", "x"}},
       {{R"(id" OR (true)", "1"}},
       R"(Invalid column name: id" OR (true)"},
      {"test.orders", {}, {{"id", "1"}}, "All fields are empty"},
      {"test.orders", {{"note", "x"}}, {}, "Cannot update table without primary key: test.orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.tableName) + " " + ::testing::PrintToString(c.values) + " " +
                 ::testing::PrintToString(c.primaryKeys));
    // A copy to pass by reference; the case keeps the original for the comparison at the end.
    auto values = c.values;
    auto got = makeUpdateStmt(c.tableName, values, c.primaryKeys);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
}  // namespace dbsheet::sql
