/*
 * Turns bytes into lowercase hexadecimal with one digit loop, which the string functions reach
 * after sizing their output.
 */
#include "tarn/hex.hpp"

namespace tarn {

void write_hex(char* out, const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

void append_hex(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // Growing first gives write_hex its room; `bytes` must not view `out`, whose storage may move
  // here.
  out.resize(at + 2 * bytes.size());
  write_hex(out.data() + at, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string hex_text(std::string_view bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace tarn
