// Formula tokens, as the tokenizer (tokenizer.h) produces them, and the
// reader of numbers the database returns.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dbsheet::formula {

// A token type or subtype: one of the names below, or empty. It reads,
// compares and converts as its name and is stored as a small number, so
// tokens copy and compare cheaply.
class Kind {
 public:
  constexpr Kind() = default;
  // `name` must be one of the names below or empty (std::invalid_argument
  // otherwise).
  constexpr Kind(std::string_view name) {
    for (uint8_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == name) {
        id_ = i;
        return;
      }
    }
    throw std::invalid_argument("no token kind " + std::string(name));
  }
  constexpr Kind(const char* name) : Kind(std::string_view(name)) {}

  constexpr std::string_view name() const { return kNames[id_]; }
  constexpr operator std::string_view() const { return name(); }
  constexpr bool empty() const { return id_ == 0; }
  friend constexpr bool operator==(Kind a, Kind b) { return a.id_ == b.id_; }
  friend std::ostream& operator<<(std::ostream& out, Kind k) { return out << k.name(); }

 private:
  static constexpr std::string_view kNames[] = {
      "",         "Operand",        "Function",      "Subexpression",
      "Argument", "OperatorPrefix", "OperatorInfix", "OperatorPostfix",
      "Unknown",  "Whitespace",     "Start",         "Stop",
      "Text",     "Number",         "Logical",       "Error",
      "Range",    "Math",           "Concatenation", "Intersection",
      "Union"};
  uint8_t id_ = 0;
};

// Token types.
inline constexpr Kind kOperand = "Operand";
inline constexpr Kind kFunction = "Function";
inline constexpr Kind kSubexpression = "Subexpression";
inline constexpr Kind kArgument = "Argument";
inline constexpr Kind kOperatorPrefix = "OperatorPrefix";
inline constexpr Kind kOperatorInfix = "OperatorInfix";
inline constexpr Kind kOperatorPostfix = "OperatorPostfix";
inline constexpr Kind kUnknown = "Unknown";  // text the tokenizer could not place

// Token subtypes.
inline constexpr Kind kStart = "Start";
inline constexpr Kind kStop = "Stop";
inline constexpr Kind kText = "Text";
inline constexpr Kind kNumber = "Number";
inline constexpr Kind kLogical = "Logical";
inline constexpr Kind kError = "Error";
inline constexpr Kind kRange = "Range";
inline constexpr Kind kMath = "Math";
inline constexpr Kind kConcatenation = "Concatenation";
inline constexpr Kind kIntersection = "Intersection";
inline constexpr Kind kUnion = "Union";

struct Token {
  std::string tValue;  // the text as written (a text literal without its quotes)
  Kind tType;          // one of the token types above
  Kind tSubType;       // one of the subtypes above, or empty

  bool operator==(const Token&) const = default;
};

// Reads the whole of `text` as a 64-bit double: an optional sign, decimal
// digits with an optional point and exponent; a hexadecimal literal with a
// "p" exponent (0x1.8p1); or inf, infinity (optionally signed) or nan in any
// letter case. No blanks are allowed. Errors name the text:
//   "TEXT" is not a number: invalid syntax
//   "TEXT" is too large a number: value out of range
// Too small a magnitude reads as zero or a denormal without error.
std::expected<double, std::string> parseFloat(std::string_view text);

}  // namespace dbsheet::formula
