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

}  // namespace tarn
