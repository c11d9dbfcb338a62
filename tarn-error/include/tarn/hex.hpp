// Lowercase hexadecimal text of raw bytes, two digits per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// Writes 2 * `count` digits at `out`.
void write_hex(char* out, const unsigned char* bytes, std::size_t count);
void append_hex(std::string& out, std::string_view bytes);
// "" for no bytes.
std::string hex_text(std::string_view bytes);

// The value of one hexadecimal digit, either letter case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace tarn
