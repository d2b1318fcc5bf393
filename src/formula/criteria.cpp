// Criteria: the operator in front, then a blank, a number, a truth value,
// a date or a text; one rule table (criterionRule) for which kinds of
// value a criterion can meet.
#include "formula/criteria.h"

#include <array>
#include <utility>

#include "common/unicode.h"

namespace dbsheet::formula {
namespace {

// Wildcards and lone operators are read differently for these four, so parseCriterion asks here
// before it sets a pattern or a blank criterion.
bool ordering(CriterionOp op) { return op != CriterionOp::kEqual && op != CriterionOp::kNotEqual; }

// Texts of a pattern and a text as sequences of characters: a ? stands
// for one character, however many bytes it takes.
size_t charLength(std::string_view s, size_t at) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for a one-byte character.
  const auto c = static_cast<unsigned char>(s[at]);
  // The first byte gives the length in UTF-8: 0x61 is 1 byte, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4.
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off at the end of the text counts as the bytes left, so a caller cannot step
  // past the end.
  return std::min(n, s.size() - at);
}

bool compared(CriterionOp op, int c) {
  switch (op) {
    case CriterionOp::kEqual:
      return c == 0;
    case CriterionOp::kNotEqual:
      return c != 0;
    case CriterionOp::kLess:
      return c < 0;
    case CriterionOp::kLessEqual:
      return c <= 0;
    case CriterionOp::kGreater:
      return c > 0;
    case CriterionOp::kGreaterEqual:
      return c >= 0;
  }
  return false;
}

}  // namespace

// A number, truth value or date as the argument means equality with it; an operator is looked for
// only in a text.
Criterion parseCriterion(const Value& argument) {
  Criterion c;
  switch (argument.type) {
    case Type::kEmpty:
      return c;
    case Type::kNumber:
    case Type::kBool:
    case Type::kDate:
      c.kind = argument.type;
      c.number = argument.number;
      return c;
    case Type::kText:
      break;
  }
  std::string_view s = argument.text;
  // The two-character operators come first: with "<" ahead of "<=", the text "<=5" would be read
  // as less than the text "=5".
  static constexpr std::array<std::pair<std::string_view, CriterionOp>, 6> kOps = {{
      {"<=", CriterionOp::kLessEqual},
      {">=", CriterionOp::kGreaterEqual},
      {"<>", CriterionOp::kNotEqual},
      {"<", CriterionOp::kLess},
      {">", CriterionOp::kGreater},
      {"=", CriterionOp::kEqual},
  }};
  for (const auto& [text, op] : kOps) {
    if (s.starts_with(text)) {
      c.op = op;
      s.remove_prefix(text.size());
      break;
    }
  }
  if (s.empty()) {
    if (ordering(c.op)) c.kind = Type::kText;  // ">" alone: texts after ""
    return c;
  }
  Value v = plainValue(s);
  c.kind = v.type;
  c.number = v.number;
  if (v.type == Type::kText) {
    // The text is kept without its operator but otherwise as written; letter case is folded when
    // it is compared.
    c.text = std::string(s);
    // "<>ap*" is a pattern, while in ">ap*" the star is an ordinary character to sort by.
    c.pattern = !ordering(c.op) && c.text.find_first_of("*?~") != std::string::npos;
  }
  return c;
}

CriterionRule criterionRule(const Criterion& c, Type kind) {
  const bool notEqual = c.op == CriterionOp::kNotEqual;
  if (c.kind == Type::kEmpty) {
    // Blanks are empty cells and empty texts.
    if (kind == Type::kEmpty) return notEqual ? CriterionRule::kNever : CriterionRule::kAlways;
    // A text may be empty and so a blank, which only its value can tell.
    if (kind == Type::kText) return CriterionRule::kCompare;
    return notEqual ? CriterionRule::kAlways : CriterionRule::kNever;
  }
  // Numbers and dates compare with each other, but truth values stand apart: TRUE does not meet
  // "=1", and it does meet "<>1".
  const bool numeric = [&] { return c.kind == Type::kNumber || c.kind == Type::kDate; }();
  const bool sameKind = numeric ? kind == Type::kNumber || kind == Type::kDate : kind == c.kind;
  if (sameKind) return CriterionRule::kCompare;
  return notEqual ? CriterionRule::kAlways : CriterionRule::kNever;
}

bool criterionMet(const Criterion& c, const Value& v) {
  switch (criterionRule(c, v.type)) {
    case CriterionRule::kNever:
      return false;
    case CriterionRule::kAlways:
      return true;
    case CriterionRule::kCompare:
      break;
  }
  // Only texts get here with a blank criterion: "=" wants the empty ones, "<>" the others.
  if (c.kind == Type::kEmpty) return (c.op == CriterionOp::kEqual) == v.text.empty();
  if (c.kind == Type::kText) {
    if (c.pattern) return wildcardMatch(c.text, v.text) == (c.op == CriterionOp::kEqual);
    const int cmp = foldCase(v.text).compare(foldCase(c.text));
    return compared(c.op, cmp < 0 ? -1 : cmp > 0 ? 1 : 0);
  }
  // The value comes first, so 7 against ">5" gives 2, which is greater than 0 and meets it.
  const double d = v.number - c.number;
  return compared(c.op, d < 0 ? -1 : d > 0 ? 1 : 0);
}

bool wildcardMatch(std::string_view pattern0, std::string_view text0) {
  const std::string pattern = foldCase(pattern0), text = foldCase(text0);
  // The classic greedy match with one point to come back to after a *.
  size_t p = 0, t = 0;
  std::optional<std::pair<size_t, size_t>> star;  // pattern after the *, text it took up to
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = {++p, t};
      continue;
    }
    if (p < pattern.size()) {
      size_t plen = charLength(pattern, p);
      // A ~ before any other character is an ordinary ~, so "a~b" matches the text a~b.
      bool literal = pattern[p] == '~' && p + 1 < pattern.size() &&
                     (pattern[p + 1] == '*' || pattern[p + 1] == '?' || pattern[p + 1] == '~');
      if (literal) {
        ++p;
        plen = 1;
      }
      const size_t tlen = charLength(text, t);
      if (!literal && pattern[p] == '?') {
        p += 1;
        t += tlen;
        continue;
      }
      if (pattern.compare(p, plen, text, t, tlen) == 0 && plen == tlen) {
        p += plen;
        t += tlen;
        continue;
      }
    }
    // On a mismatch the last * takes one more character and the rest of the pattern is tried
    // again. For "a*c" on "acbc", the first c ends the pattern too early; the * then takes c, then
    // b, and the last c matches. An earlier * need not be tried again.
    if (!star) return false;
    p = star->first;
    t = star->second + charLength(text, star->second);
    star->second = t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so anything left besides stars has nothing to match: "ap*" meets "ap",
  // "ap?" does not.
  return p == pattern.size();
}

}  // namespace dbsheet::formula
