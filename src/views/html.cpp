/*
 * Copies runs of ordinary bytes whole and writes a replacement wherever JSON or HTML needs one.
 */
#include "views/html.h"

namespace dbsheet::views::html {

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;  // first byte not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass the 0x20 test even where char is signed.
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* rep;
    switch (c) {
      case '"':
        // HTML decoding turns this into \", which JSON then reads as a quote.
        rep = "\\&#34;";
        break;
      case '\\':
        rep = "\\\\";
        break;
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
      default:
        if (c >= 0x20) continue;
        out.append(text.substr(start, i - start));
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        start = i + 1;
        continue;
    }
    out.append(text.substr(start, i - start));
    out += rep;
    start = i + 1;
  }
  // With no replacement made, start is still 0 and this copies the whole text.
  out.append(text.substr(start));
}

}  // namespace dbsheet::views::html
