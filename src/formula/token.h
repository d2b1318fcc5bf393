// Formula tokens and the value tokens the evaluator makes.
//
// A Token is what the tokenizer (tokenizer.h) produces, with decoded values
// added: a number read from the text (isNumeric/tFloat) or a truth value
// (isBool/tBool). Values computed during evaluation travel as tokens too, made
// by fromString, fromFloat and fromBool; all three carry the type "Operand"
// and the subtype "Number", so a truth value is told by isBool alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dbsheet::formula {

// Token types.
inline constexpr std::string_view kOperand = "Operand";
inline constexpr std::string_view kFunction = "Function";
inline constexpr std::string_view kSubexpression = "Subexpression";
inline constexpr std::string_view kArgument = "Argument";
inline constexpr std::string_view kOperatorPrefix = "OperatorPrefix";
inline constexpr std::string_view kOperatorInfix = "OperatorInfix";
inline constexpr std::string_view kOperatorPostfix = "OperatorPostfix";
inline constexpr std::string_view kUnknown = "Unknown";  // text the tokenizer could not place

// Token subtypes.
inline constexpr std::string_view kStart = "Start";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kText = "Text";
inline constexpr std::string_view kNumber = "Number";
inline constexpr std::string_view kLogical = "Logical";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kRange = "Range";
inline constexpr std::string_view kMath = "Math";
inline constexpr std::string_view kConcatenation = "Concatenation";
inline constexpr std::string_view kIntersection = "Intersection";
inline constexpr std::string_view kUnion = "Union";

struct Token {
  std::string tValue;      // the text as written; for an engine-made value, its text
  std::string tType;       // one of the token types above, or empty for the empty value
  std::string tSubType;    // one of the subtypes above, or empty
  bool isNumeric = false;  // tFloat holds the token's number
  bool isBool = false;     // tBool holds the token's truth value
  double tFloat = 0;
  bool tBool = false;

  bool operator==(const Token&) const = default;
};

// A value token for `v`: numeric exactly when the whole of `v` is a
// floating-point literal (see parseFloat); tFloat is then its number, else 0 --
// except for a well-formed literal beyond the double range, which stays
// non-numeric with tFloat the infinity of its sign.
Token fromString(std::string_view v);

// A numeric value token whose text is formatFloat(f).
Token fromFloat(double f);

// A truth-value token with the text "true" or "false".
Token fromBool(bool b);

// The shortest decimal digits that read back as `f`, never in exponent form:
// 2.5, 0.30000000000000004, 1000000000000000000000, 0.0000001, -0; the
// infinities are "+Inf" and "-Inf", not-a-number is "NaN".
std::string formatFloat(double f);

// Reads the whole of `text` as a 64-bit double: an optional sign, decimal
// digits with an optional point and exponent; a hexadecimal literal with a
// "p" exponent (0x1.8p1); or inf, infinity (optionally signed) or nan in any
// letter case. No blanks are allowed. Errors name the text:
//   strconv.ParseFloat: parsing "TEXT": invalid syntax
//   strconv.ParseFloat: parsing "TEXT": value out of range
// Too small a magnitude reads as zero or a denormal without error.
std::expected<double, std::string> parseFloat(std::string_view text);

}  // namespace dbsheet::formula
