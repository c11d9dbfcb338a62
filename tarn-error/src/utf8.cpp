#include "tarn/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace tarn {
namespace {

// What a lead byte announces: the sequence length (0 for a byte that cannot lead) and the
// allowed range of the second byte, which rules out overlong forms, surrogates and code points
// above U+10FFFF.
struct Lead {
  size_t length = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
};

Lead classify(uint8_t b0) {
  if (b0 < 0x80)
    return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {3, static_cast<uint8_t>(b0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<uint8_t>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {4, static_cast<uint8_t>(b0 == 0xF0 ? 0x90 : 0x80),
            static_cast<uint8_t>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from `i` belong to the sequence the lead byte starts: all of them when it is
// well formed, else the longest prefix that could still have become one (at least 1).
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const Lead lead = classify(byte(i));
  if (lead.length == 0)
    return {1, false};
  if (lead.length == 1)
    return {1, true};
  size_t k = 1;
  if (i + k < s.size() && byte(i + k) >= lead.lo && byte(i + k) <= lead.hi) {
    ++k;
    while (k < lead.length && i + k < s.size() && (byte(i + k) & 0xC0) == 0x80)
      ++k;
  }
  return {k, k == lead.length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (!sequence.valid)
      return false;
    i += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (sequence.valid) {
      text.append(bytes.substr(i, sequence.length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return text;
}

}  // namespace tarn
