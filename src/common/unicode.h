// Unicode for names: decoding UTF-8, telling letters, upper- and lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dbsheet::unicode {

// Decodes one UTF-8 sequence at the front of `text`, consuming it. Refuses
// overlong forms, surrogates and values beyond U+10FFFF (nothing consumed).
std::optional<char32_t> decodeUtf8(std::string_view& text);

// Appends the UTF-8 encoding of code point `cp`.
void appendUtf8(std::string& out, char32_t cp);

// A letter: general category L (Lu, Ll, Lt, Lm, Lo). Digits, letter-like
// numbers, symbols and marks of any script are not.
bool isLetter(char32_t cp);

// Full upper-casing: ß becomes SS and ﬁ FI, as well as a becoming A. A byte
// that starts no valid sequence reads as U+FFFD.
std::string toUpper(std::string_view text);

// Full lower-casing: İ becomes i and a combining dot above, as well as A
// becoming a; Σ is always σ (no final form). Invalid bytes as in toUpper.
std::string toLower(std::string_view text);

}  // namespace dbsheet::unicode
