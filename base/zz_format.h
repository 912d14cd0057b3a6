// Text helpers: printf-style formatting into a new text, case copies.
// Texts are code page 1252 bytes; nothing here is locale-aware beyond A-Z/a-z.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

// The arguments formatted by printf rules; at most 4095 characters, longer
// output is cut there. A null format gives "".
std::string zzFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string zzFormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A decimal number as atol reads it (leading blanks, a sign, digits up to the
// first other character; 0 without digits), held to the 32-bit range instead of
// wrapping.
int32_t zzDecimal(const char* text);

// A-Z lowered / a-z raised; every other byte as it stands.
inline char zzLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char zzUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The value of a hexadecimal digit (either case); -1 for any other character.
inline int zzHexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
std::string zzLowerCopy(const std::string& text);
std::string zzUpperCopy(const std::string& text);

// The text for use inside HTML: & < > " ' as entities, every other byte as it
// stands (a client's text in a page: error pages, vornap's echo).
std::string zzHtmlEscape(const std::string& text);
