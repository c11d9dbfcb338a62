// The canonical JSON writer.
#include "tarn/canonical_json.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "tarn/hex.hpp"

namespace tarn::json {

namespace {

// How many bytes the JSON string form of each byte takes: 1 (as is), 2 (\n etc.), 6 (\u00xx).
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  // Indexed by the unsigned byte. Bytes from 0x20 up, 0x7f and the whole upper half included,
  // count as 1, so UTF-8 sequences pass through unchanged and are not validated.
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = c < 0x20 ? 6 : 1;
  // Has to follow the loop above: five of these bytes lie below 0x20 and were just given 6.
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'})
    table[c] = 2;
  return table;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return static_cast<char>(c);  // '"' and '\\'
  }
}

// Whether any of the eight bytes of `word` needs escaping (below 0x20, '"' or '\\'); exact.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting one from a zero byte borrows and sets its high bit; `~v` drops bytes whose high
  // bit was set already. A borrow can spill into the next byte, but only out of a byte that really
  // is zero, so the yes or no stays exact even where the position would not.
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The same trick with 0x20 in place of one: 0x1f - 0x20 leaves the high bit set, while `~word`
  // keeps bytes from 0x80 up from counting.
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  return below_space || has_zero_byte(word ^ (0x22 * kOnes)) ||
         has_zero_byte(word ^ (0x5c * kOnes));
}

// How many bytes the escapes of `text` add to it. Eight bytes at a time while none needs one.
std::size_t escaped_extra_length(std::string_view text) {
  std::size_t extra = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // A copy, since the text may start at any address. Byte order does not matter: the test asks
    // only whether some byte matches.
    std::memcpy(&word, text.data() + i, 8);
    if (!needs_escape(word))
      continue;
    for (std::size_t j = i; j < i + 8; ++j)
      extra += kEscapedLength[static_cast<unsigned char>(text[j])] - 1;
  }
  for (; i < text.size(); ++i)
    extra += kEscapedLength[static_cast<unsigned char>(text[i])] - 1;
  return extra;
}

// A finite double as the canonical text; returns the length written into `buffer` (>= 32 bytes).
std::size_t format_double(double value, char* buffer) {
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char scientific[40];
  // The value must be finite: "inf" and "nan" have no digits for the parsing below.
  auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                              std::chars_format::scientific);
  const char* p = scientific;
  const char* end = result.ptr;
  char* out = buffer;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  // Collects the digits without the point, at most 17 for a double. 12.5 arrives as "1.25e+01" and
  // gives digits 125, count 3, exponent 1.
  while (p < end && *p != 'e') {
    if (*p != '.')
      digits[count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    bool negative = *p == '-';
    // Skips the sign without a test, because to_chars writes one after every 'e'.
    ++p;
    for (; p < end; ++p)
      exponent = exponent * 10 + (*p - '0');
    if (negative)
      exponent = -exponent;
  }
  // Plain notation runs from 1e-5 to just below 1e16; anything else gets an exponent. Zero has
  // exponent 0 and so becomes "0.0".
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      // 0.000123 has exponent -4: three zeros after the point, then 123.
      for (int i = 0; i < -exponent - 1; ++i)
        *out++ = '0';
      for (int i = 0; i < count; ++i)
        *out++ = digits[i];
    } else if (exponent < count - 1) {
      for (int i = 0; i < count; ++i) {
        *out++ = digits[i];
        // The point follows the digit at index `exponent`: 125 with exponent 1 becomes "12.5".
        if (i == exponent)
          *out++ = '.';
      }
    } else {
      for (int i = 0; i < count; ++i)
        *out++ = digits[i];
      // Whole numbers are filled up with zeros and end in ".0": 250 is digits 25 with exponent 2,
      // so one zero is added.
      for (int i = 0; i < exponent - count + 1; ++i)
        *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    }
  } else {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      for (int i = 1; i < count; ++i)
        *out++ = digits[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // Unlike the scientific form above, this writes no leading zero: "1e-7", not "1e-07".
    out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(out - buffer);
}

}  // namespace

// `text` must not point into `out`, because the resize may move the buffer before the text is
// read.
void append_string(std::string& out, std::string_view text) {
  // One pass to size the text, one to write it in place.
  const std::size_t escaped = escaped_extra_length(text);
  const std::size_t start = out.size();
  out.resize(start + text.size() + escaped + 2);
  char* w = out.data() + start;
  *w++ = '"';
  if (escaped == 0) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  } else {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (kEscapedLength[byte]) {
        case 1:
          *w++ = c;
          break;
        case 2:
          *w++ = '\\';
          *w++ = short_escape(byte);
          break;
        default:
          *w++ = '\\';
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          // Only control characters get here, so the first two of the four hex digits are always
          // 0.
          write_hex(w, &byte, 1);
          w += 2;
      }
    }
  }
  *w = '"';
}

// Uses the same count as append_string, so the prediction and the written length agree.
std::size_t string_length(std::string_view text) {
  return text.size() + escaped_extra_length(text) + 2;
}

// The quotes make it a JSON string, so values above 2^53 survive readers that hold numbers as
// doubles.
void append_decimal_text(std::string& out, std::uint64_t value) {
  out.push_back('"');
  append_uint(out, value);
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) {
  // The longest value, the minimum with its sign, takes 20 characters.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_double(std::string& out, double value) {
  char buffer[48];
  out.append(buffer, format_double(value, buffer));
}

// Formats into a scratch buffer, so the length cannot drift from what append_double writes.
std::size_t double_length(double value) {
  char buffer[48];
  return format_double(value, buffer);
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

}  // namespace tarn::json
