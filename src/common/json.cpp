// A recursive descent over the text, writing the laid-out value as it goes.
// Depth is bounded so that "[[[[..." cannot exhaust the stack; PostgreSQL
// refuses such nesting too, at a similar depth.

#include "common/json.h"

namespace dbsheet::json {

namespace {

// The outermost value has depth 0, so 1001 nested arrays pass when the innermost is empty; one
// more bracket, or a scalar inside the 1001st, is refused.
constexpr int kMaxDepth = 1000;

// Each parsing method starts with at_ on the first character of its construct and, on success,
// leaves it just past the last. On failure at_ stays where the fault was found and false passes
// straight up, so a half-written out_ is never returned. The text is only viewed and must outlive
// the printer, which is good for one run.
class Printer {
 public:
  explicit Printer(std::string_view text) : text_(text) {}

  std::expected<std::string, Fault> run() {
    skipSpace();
    if (!value(0)) return std::unexpected(fault_);
    skipSpace();
    if (at_ < text_.size()) {
      fail("unexpected " + found() + " after the value");
      return std::unexpected(fault_);
    }
    // out_ is a member, so a plain return would copy it.
    return std::move(out_);
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  std::string out_;
  Fault fault_;

  // Always false, so that callers can `return fail(...)`.
  bool fail(std::string what) {
    fault_.what = std::move(what);
    fault_.line = 1;
    fault_.column = 1;
    for (size_t i = 0; i < at_ && i < text_.size(); ++i) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++fault_.line;
        fault_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++fault_.column;
      }
    }
    return false;
  }

  // The character at the fault, for the message.
  std::string found() {
    if (at_ >= text_.size()) return "end of text";
    auto c = static_cast<unsigned char>(text_[at_]);
    if (c < 0x20) return "control character";
    // Takes the continuation bytes along, so the message never cuts a UTF-8 character in half.
    size_t n = 1;
    while (at_ + n < text_.size() && (static_cast<unsigned char>(text_[at_ + n]) & 0xC0) == 0x80) {
      ++n;
    }
    return "\"" + std::string(text_.substr(at_, n)) + "\"";
  }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return fail("the value is nested too deeply");
    if (at_ >= text_.size()) return fail("expected a value, found the end of the text");
    char c = text_[at_];
    if (c == '{' || c == '[') return container(depth, c == '{');
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Only the prefix is compared: "trueish" passes here as true, and the caller then refuses the
    // "i".
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        out_ += word;
        at_ += word.size();
        return true;
      }
    }
    return fail("expected a value, found " + found());
  }

  bool container(int depth, bool object) {
    const char close = object ? '}' : ']';
    out_ += text_[at_++];
    skipSpace();
    // An empty container is accepted only here, before the first member. After a comma the loop
    // demands another member, so "[1,]" fails in value() on the "]".
    if (at_ < text_.size() && text_[at_] == close) {
      out_ += text_[at_++];
      return true;
    }
    for (;;) {
      newline(depth + 1);
      if (object) {
        if (at_ >= text_.size() || text_[at_] != '"') {
          return fail("expected a key in double quotes, found " + found());
        }
        if (!string()) return false;
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != ':') {
          return fail("expected \":\" after the key, found " + found());
        }
        ++at_;
        out_ += ": ";
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        out_ += ',';
        skipSpace();
        continue;
      }
      if (at_ < text_.size() && text_[at_] == close) {
        ++at_;
        // The closing bracket goes back to the container's own indentation, one level less than
        // its members.
        newline(depth);
        out_ += close;
        return true;
      }
      return fail(std::string("expected \",\" or \"") + close + "\", found " + found());
    }
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    // start keeps the opening quote, so the literal is copied in one piece with both quotes and
    // its escapes untouched.
    const size_t start = at_++;
    while (at_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        out_.append(text_.substr(start, at_ - start));
        return true;
      }
      if (c < 0x20) return fail("a control character (a line break, a tab) must be escaped");
      if (c == '\\') {
        ++at_;
        // A backslash that ends the text leaves the string open, so it gets the fault below the
        // loop.
        if (at_ >= text_.size()) break;
        char e = text_[at_];
        if (e == 'u') {
          for (size_t k = 1; k <= 4; ++k) {
            if (at_ + k >= text_.size() || !hex(text_[at_ + k])) {
              // at_ is still on the "u", so this puts the fault on the first character that is not
              // a hex digit.
              at_ += k;
              return fail("\\u must be followed by four hex digits");
            }
          }
          // The "u" and its four digits.
          at_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("unknown escape \\" + std::string(1, e));
        }
      }
      ++at_;
    }
    // Points at the opening quote, since the end of the text would not show which string was left
    // open.
    at_ = start;
    return fail("a string is not closed");
  }

  // False when no digit was there, which lets number() insist on at least one in each part.
  bool digits() {
    const size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool number() {
    const size_t start = at_;
    if (text_[at_] == '-') ++at_;
    // A leading zero stands alone: for "012" the number is "0", and the caller then refuses the
    // "1".
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("expected a digit, found " + found());
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("expected a digit after the decimal point, found " + found());
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("expected a digit in the exponent, found " + found());
    }
    out_.append(text_.substr(start, at_ - start));
    return true;
  }
};

}  // namespace

std::expected<std::string, Fault> pretty(std::string_view text) { return Printer(text).run(); }

std::string describe(const Fault& fault) {
  return fault.what + " at line " + std::to_string(fault.line) + ", column " +
         std::to_string(fault.column);
}

}  // namespace dbsheet::json
