/*
 * Stateless helpers that scan text byte by byte; the characters they replace are all ASCII, so
 * UTF-8 sequences pass through whole. parseInt builds its messages with quoteGo, and escapeHTML
 * wraps appendEscaped. columnFieldName and splitColumnField are the two directions of one encoding
 * and have to change together.
 */
#include "common/text.h"

#include <charconv>

namespace dbsheet {

std::string quoteGo(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for control
  // characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<int64_t, std::string> parseInt(std::string_view text) {
  // What is wrong in plain words, then the reason's usual name.
  auto fail = [&](const char* what, const char* why) {
    return std::unexpected(quoteGo(text) + what + why);
  };
  // `text` itself stays whole, so that the messages quote the sign too.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr const char* kNotWhole = " is not a whole number: ";
  if (digits.empty()) return fail(kNotWhole, "invalid syntax");
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as bad syntax, not as out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(kNotWhole, "invalid syntax");
  }
  // Accumulate as unsigned so that the most negative value converts too.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude never passes the limit. For 9223372036854775808, the
    // last step has magnitude 922337203685477580 and d = 8; (limit - 8) / 10 ends in 579, so it is
    // refused. With a minus sign the limit is one higher and it fits.
    if (magnitude > (limit - d) / 10) {
      return fail(negative ? " is too small a whole number: " : " is too large a whole number: ",
                  "value out of range");
    }
    magnitude = magnitude * 10 + d;
  }
  // Negated while unsigned: 2^63 has no positive int64_t to negate.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

size_t characterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void appendEscaped(std::string& out, std::string_view text) {
  // `start` is the first byte not yet copied. For "a<b", the match at 1 appends "a" and "&lt;" and
  // moves start to 2; the final append adds "b".
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\r':
        // An HTML parser reads a carriage return as a line feed, so a
        // value's CRLF would come back from the page as LF.
        rep = "&#13;";
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string jsonStringContents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string columnFieldName(std::string_view prefix, std::string_view instance,
                            std::string_view column) {
  std::string out(prefix);
  for (char c : instance) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '%') {
      // Without this, an instance holding a literal "%20" would be read back with a blank; it is
      // written "%2520".
      out += "%25";
    } else {
      out += c;
    }
  }
  out += ' ';
  out += column;
  return out;
}

std::optional<std::pair<std::string, std::string>> splitColumnField(std::string_view rest) {
  auto space = rest.find(' ');
  // The end test comes before rest[space + 1] is read.
  if (space == std::string_view::npos || space + 1 == rest.size() || rest[space + 1] == ' ') {
    return std::nullopt;
  }
  std::string instance;
  std::string_view encoded = rest.substr(0, space);
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Only the two escapes columnFieldName writes; any other % is itself.
    if (encoded[i] == '%' && encoded.substr(i, 3) == "%20") {
      instance += ' ';
      // The loop's own step makes it three. Decoded text is not scanned again, so "%2520" gives
      // "%20", not a blank.
      i += 2;
    } else if (encoded[i] == '%' && encoded.substr(i, 3) == "%25") {
      instance += '%';
      i += 2;
    } else {
      instance += encoded[i];
    }
  }
  return std::pair{std::move(instance), std::string(rest.substr(space + 1))};
}

}  // namespace dbsheet
