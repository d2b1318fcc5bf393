/*
 * Decodes and encodes UTF-8, and builds letter tests and case mapping on top. mapCase takes one
 * code point at a time from the front of its view, maps it and appends the result. ASCII is
 * handled directly, then the table of expanding mappings is searched, and the locale decides the
 * rest. The searches are binary, so the included tables must stay sorted by code point.
 */
#include "common/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace dbsheet::unicode {
namespace {

// Both ends belong to the range. Ranges must not overlap, as isLetter looks at a single one.
struct LetterRange {
  char32_t first;
  char32_t last;
};

struct ExpandingCase {
  char32_t cp;
  std::array<char32_t, 3> mapped;  // 0 after the last
};

#include "common/unicode_tables.inc"

}  // namespace

std::optional<char32_t> decodeUtf8(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t len;
  char32_t cp;
  if (lead < 0x80) {
    len = 1, cp = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  // The view moves only once every check has passed, so a caller can still see the refused bytes.
  text.remove_prefix(len);
  return cp;
}

// The code point is not checked; a surrogate or a value above U+10FFFF would be encoded as it is.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isLetter(char32_t cp) {
  // Finds the first range that starts after cp; only the one before it can contain cp. With no
  // range before it, cp is no letter.
  auto it = std::upper_bound(std::begin(kLetters), std::end(kLetters), cp,
                             [](char32_t c, const LetterRange& r) { return c < r.first; });
  return it != std::begin(kLetters) && cp <= std::prev(it)->last;
}

namespace {

// One-to-one mappings come from the C.UTF-8 locale (built into glibc);
// `expanding` holds the ones that make several characters.
template <size_t N>
std::string mapCase(std::string_view text, const ExpandingCase (&expanding)[N],
                    wint_t (*map)(wint_t, locale_t), bool upper) {
  // Created on first use and never freed, so later calls share it.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto cp = decodeUtf8(text);
    if (!cp) {
      // Skipping one byte guarantees progress and retries at the next: a cut-off E2 82 yields two
      // U+FFFD.
      text.remove_prefix(1);
      appendUtf8(out, 0xFFFD);
      continue;
    }
    if (*cp < 0x80) {
      char c = static_cast<char>(*cp);
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      out += c;
      continue;
    }
    auto it = std::lower_bound(std::begin(expanding), std::end(expanding), *cp,
                               [](const ExpandingCase& e, char32_t c) { return e.cp < c; });
    // lower_bound may stop at a larger code point, so equality has to be checked.
    if (it != std::end(expanding) && it->cp == *cp) {
      for (char32_t m : it->mapped) {
        if (m != 0) appendUtf8(out, m);
      }
      continue;
    }
    char32_t m = *cp;
    // If the locale could not be created, characters outside ASCII and the table stay as they are.
    if (utf8 != static_cast<locale_t>(nullptr)) {
      m = static_cast<char32_t>(map(static_cast<wint_t>(*cp), utf8));
    }
    appendUtf8(out, m);
  }
  return out;
}

}  // namespace

std::string toUpper(std::string_view text) {
  return mapCase(text, kExpandingUpper, towupper_l, /*upper=*/true);
}

std::string toLower(std::string_view text) {
  return mapCase(text, kExpandingLower, towlower_l, /*upper=*/false);
}

}  // namespace dbsheet::unicode
