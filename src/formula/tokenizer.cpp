// Formula tokenizer.
//
// Two passes over the text. The first is a state machine over the bytes:
// outside any quoted part, most characters accumulate into a pending operand
// and the structural characters ( ) , { } ; operators and blanks end it and
// add tokens of their own. Four states read literally until their closing
// character: a text in double quotes, a name in single quotes, a [bracketed]
// part, and an error literal after "#". A stack of open function,
// subexpression and array starts gives each ")" or "}" the type of its start
// and tells an argument "," from a union ",". The second pass works on the
// whole list: a blank becomes an intersection operator only between two
// operands, "+" and "-" become prefix operators where no operand precedes
// them (a prefix "+" is dropped), and operands get their subtypes.
//
// Every byte is looked at a bounded number of times, whatever it is; bytes
// that are not ASCII simply become part of operands.
#include "formula/tokenizer.h"

#include <array>
#include <string>

namespace dbsheet::formula {
namespace {

constexpr Kind kWhitespace = "Whitespace";  // first pass only
constexpr std::string_view kArray = "ARRAY";
constexpr std::string_view kArrayRow = "ARRAYROW";

constexpr std::array<std::string_view, 7> kErrorLiterals = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                                            "#NAME?", "#NUM!",   "#N/A"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional point, then an optional exponent: the operands
// that are numbers rather than references.
bool isNumberLiteral(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t expStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > expStart && i == s.size();
}

// A number up to its exponent letter, as in "1E" of "1E+3": the sign that
// follows belongs to the number.
bool isMantissaBeforeSign(std::string_view s) {
  if (s.size() < 2 || (s.back() != 'e' && s.back() != 'E')) return false;
  s.remove_suffix(1);
  return isNumberLiteral(s) && s.find_first_of("eE") == std::string_view::npos;
}

bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

Token makeToken(std::string_view value, Kind type, Kind subType) {
  return Token{.tValue = std::string(value), .tType = type, .tSubType = subType};
}

// What an open start belongs to: "{" opens an array and its first row.
enum class Part { kPlain, kArray, kArrayRow };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<Token> run() {
    while (pos_ < text_.size()) step();
    if (inString_) {
      add(kUnknown, kText);  // a text literal without its closing quote
    } else {
      flushOperand();
    }
    return std::move(out_);
  }

 private:
  char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void add(Kind type, Kind subType) {
    out_.push_back(makeToken(pending_, type, subType));
    pending_.clear();
  }
  void addToken(std::string_view value, Kind type, Kind subType) {
    out_.push_back(makeToken(value, type, subType));
  }
  void flushOperand() {
    if (!pending_.empty()) add(kOperand, "");
  }
  void flushUnknown() {
    if (!pending_.empty()) add(kUnknown, "");
  }
  void open(std::string_view value, Kind type, Part part = Part::kPlain) {
    addToken(value, type, kStart);
    stack_.push_back({type, part});
  }
  void close() {
    if (stack_.empty()) {
      addToken("", kSubexpression, kStop);
      return;
    }
    addToken("", stack_.back().type, kStop);
    stack_.pop_back();
  }
  bool inArrayRow() const { return !stack_.empty() && stack_.back().part == Part::kArrayRow; }
  bool inArray() const { return !stack_.empty() && stack_.back().part == Part::kArray; }

  // One character, or two where they go together, read in the current state.
  void step() {
    if (inString_) {
      stepInString();
    } else if (inPath_) {
      stepInPath();
    } else if (inBrackets_) {
      stepInBrackets();
    } else if (inError_) {
      stepInError();
    } else {
      stepPlain();
    }
  }

  void stepInString() {
    char c = text_[pos_];
    if (c == '"') {
      if (at(pos_ + 1) == '"') {
        pending_ += '"';
        pos_ += 2;
        return;
      }
      inString_ = false;
      add(kOperand, kText);
    } else {
      pending_ += c;
    }
    ++pos_;
  }

  void stepInPath() {
    char c = text_[pos_];
    // Quoted names keep their quotes so that they render back as written.
    pending_ += c;
    if (c == '\'') {
      if (at(pos_ + 1) == '\'') {
        pending_ += '\'';
        ++pos_;
      } else {
        inPath_ = false;
      }
    }
    ++pos_;
  }

  void stepInBrackets() {
    char c = text_[pos_];
    pending_ += c;
    if (c == ']') {
      if (at(pos_ + 1) == ']') {
        pending_ += ']';  // "]]" stands for a "]" of the name
        ++pos_;
      } else {
        inBrackets_ = false;
      }
    }
    ++pos_;
  }

  void stepInError() {
    std::string candidate = pending_ + text_[pos_];
    bool prefix = false;
    for (std::string_view lit : kErrorLiterals) {
      if (lit == candidate) {
        pending_ = std::move(candidate);
        add(kOperand, kError);
        inError_ = false;
        ++pos_;
        return;
      }
      prefix = prefix || lit.starts_with(candidate);
    }
    if (prefix) {
      pending_ = std::move(candidate);
      ++pos_;
      return;
    }
    // Not an error literal after all: keep what was read as an operand and
    // look at this character again in the ordinary state.
    inError_ = false;
  }

  void stepPlain() {
    char c = text_[pos_];
    if ((c == '+' || c == '-') && isMantissaBeforeSign(pending_)) {
      pending_ += c;  // the sign of an exponent, as in 1E+3
    } else if (!beginLiteral(c) && !structure(c) && !operatorChar(c)) {
      if (isBlank(c)) {
        flushOperand();
        while (isBlank(at(pos_ + 1))) ++pos_;
        addToken(" ", kWhitespace, "");
      } else {
        pending_ += c;
      }
    }
    ++pos_;
  }

  // A character that starts one of the literal states; false for others.
  bool beginLiteral(char c) {
    switch (c) {
      case '"':
        flushUnknown();
        inString_ = true;
        return true;
      case '\'':
        flushUnknown();
        inPath_ = true;
        pending_ += c;
        return true;
      case '[':
        inBrackets_ = true;
        pending_ += c;
        return true;
      case '#':
        flushUnknown();
        inError_ = true;
        pending_ += c;
        return true;
      default:
        return false;
    }
  }

  // Starts, stops and separators: ( ) { } ; ,. False for other characters.
  bool structure(char c) {
    switch (c) {
      case '{':
        flushUnknown();
        open(kArray, kFunction, Part::kArray);
        open(kArrayRow, kFunction, Part::kArrayRow);
        return true;
      case ';':
        flushOperand();
        if (inArrayRow()) {
          close();
          addToken(";", kArgument, "");
          open(kArrayRow, kFunction, Part::kArrayRow);
        } else {
          addToken(";", kUnknown, "");
        }
        return true;
      case '}':
        flushOperand();
        if (inArrayRow()) {
          close();
          if (inArray()) close();
        } else {
          addToken("}", kUnknown, "");
        }
        return true;
      case '(':
        if (!pending_.empty()) {
          open(pending_, kFunction);
          pending_.clear();
        } else {
          open("", kSubexpression);
        }
        return true;
      case ')':
        flushOperand();
        close();
        return true;
      case ',':
        flushOperand();
        if (!stack_.empty() && stack_.back().type == kFunction) {
          addToken(",", kArgument, "");
        } else {
          addToken(",", kOperatorInfix, kUnion);
        }
        return true;
      default:
        return false;
    }
  }

  // An operator; a two-character comparison moves pos_ to its second
  // character. False for other characters.
  bool operatorChar(char c) {
    switch (c) {
      case '<':
      case '>':
        flushOperand();
        if (at(pos_ + 1) == '=' || (c == '<' && at(pos_ + 1) == '>')) {
          addToken(text_.substr(pos_, 2), kOperatorInfix, kLogical);
          ++pos_;
        } else {
          addToken(text_.substr(pos_, 1), kOperatorInfix, kLogical);
        }
        return true;
      case '=':
        flushOperand();
        addToken("=", kOperatorInfix, kLogical);
        return true;
      case '+':
      case '-':
        flushOperand();
        addToken(text_.substr(pos_, 1), kOperatorInfix, "");  // prefix or infix: second pass
        return true;
      case '*':
      case '/':
      case '^':
        flushOperand();
        addToken(text_.substr(pos_, 1), kOperatorInfix, kMath);
        return true;
      case '&':
        flushOperand();
        addToken("&", kOperatorInfix, kConcatenation);
        return true;
      case '%':
        flushOperand();
        addToken("%", kOperatorPostfix, "");
        return true;
      default:
        return false;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string pending_;  // the operand being read
  std::vector<Token> out_;
  struct Open {
    Kind type;  // of the start token, given to its stop
    Part part;
  };
  std::vector<Open> stack_;  // the starts not yet closed, innermost last
  bool inString_ = false;
  bool inPath_ = false;
  bool inBrackets_ = false;
  bool inError_ = false;
};

bool endsOperand(const Token& t) { return t.tType == kOperand || t.tSubType == kStop; }
bool beginsOperand(const Token& t) {
  return t.tType == kOperand ||
         ((t.tType == kFunction || t.tType == kSubexpression) && t.tSubType == kStart);
}

}  // namespace

std::vector<Token> tokenize(std::string_view formula) {
  std::vector<Token> raw = Scanner(formula).run();

  std::vector<Token> out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    Token t = raw[i];  // a copy: the blank test below looks back at raw[i - 1]
    if (t.tType == kWhitespace) {
      if (i > 0 && i + 1 < raw.size() && endsOperand(raw[i - 1]) && beginsOperand(raw[i + 1])) {
        out.push_back(makeToken(" ", kOperatorInfix, kIntersection));
      }
      continue;
    }
    if (t.tType == kOperatorInfix && t.tSubType.empty()) {
      bool infix =
          !out.empty() && (endsOperand(out.back()) || out.back().tType == kOperatorPostfix);
      if (infix) {
        t.tSubType = kMath;
      } else if (t.tValue == "+") {
        continue;  // a leading plus changes nothing
      } else {
        t.tType = kOperatorPrefix;
      }
    } else if (t.tType == kOperand && t.tSubType.empty()) {
      if (isNumberLiteral(t.tValue)) {
        t.tSubType = kNumber;
      } else if (equalsUpper(t.tValue, "TRUE") || equalsUpper(t.tValue, "FALSE")) {
        t.tSubType = kLogical;
      } else if (t.tValue.starts_with('#')) {
        t.tSubType = kError;
      } else {
        t.tSubType = kRange;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace dbsheet::formula
