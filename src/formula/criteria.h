// Criteria of SUMIF, COUNTIF and AVERAGEIF, read as spreadsheets read
// them, and the one rule of which values meet them. Both ways of applying
// a criterion go by these: over extra cells in memory (criterionMet) and
// over database columns in PostgreSQL (sheets/aggregates.cpp builds its
// condition from criterionRule and the criterion's parts).
//
//   5, "5", "=5"       numbers equal to 5        ">5", "<=5", "<>5" likewise
//   "apple", "=apple"  texts equal to apple, in any letter case
//   "ap*", "?pple"     * any characters, ? one; ~*, ~? and ~~ stand for * ? ~
//   "<>apple"          everything but apple, blanks included
//   ">m"               texts after m (letter case ignored)
//   TRUE, "=FALSE"     truth values
//   ">2024-01-31"      dates (and numbers) after that day
//   "" or "="          blanks: empty cells and empty texts
//   "<>"               everything but blanks
// A number criterion meets numbers only, a text criterion texts only (but
// "<>x" meets everything that is not x).
#pragma once

#include <string>
#include <string_view>

#include "formula/value.h"

namespace dbsheet::formula {

enum class CriterionOp : uint8_t { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

struct Criterion {
  CriterionOp op = CriterionOp::kEqual;
  // What it compares with: kEmpty for a blank criterion.
  Type kind = Type::kEmpty;
  double number = 0;     // kNumber, kDate (day number), kBool (1 or 0)
  std::string text;      // kText: as written, wildcards and all
  bool pattern = false;  // kText with = or <>: holds * ? or ~
  bool operator==(const Criterion&) const = default;
};

// The criterion an evaluated criterion argument stands for.
Criterion parseCriterion(const Value& argument);

// What a criterion does with the values of one kind (kEmpty: blanks).
enum class CriterionRule : uint8_t {
  kNever,    // no value of the kind meets it
  kAlways,   // every value of the kind does
  kCompare,  // those that compare as `op` says
};
CriterionRule criterionRule(const Criterion& c, Type kind);

// Whether `v` meets `c`.
bool criterionMet(const Criterion& c, const Value& v);

// Whether a text meets a text pattern ("ap*"), letter case ignored.
bool wildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace dbsheet::formula
