// The canonical JSON writer: number and string forms, and the lengths it predicts.
#include "tarn/canonical_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace {

// Also holds double_length to the length really written, so each case below checks both functions.
std::string double_text(double value) {
  std::string out;
  tarn::json::append_double(out, value);
  EXPECT_EQ(out.size(), tarn::json::double_length(value)) << out;
  return out;
}

TEST(CanonicalJson, DoubleText) {
  // The pairs 1e-5 and 1e-6, and 1e15 and 1e16, sit on either side of the switch between plain and
  // exponent notation. 1.2345678901234567e15 has 17 digits, one more than its whole part takes, so
  // its point falls before the last digit.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234567e15, "1234567890123456.8"},
      {1.2345e16, "1.2345e+16"},
      {5e-324, "5e-324"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {250, "250.0"},
      {1, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1e-300, "-1e-300"},
      {1700000000123.0, "1700000000123.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(CanonicalJson, StringEscapes) {
  // The strings are std::string so that the NUL case can give its length; from a bare literal it
  // would be empty. The 0x7f and UTF-8 cases must come back unchanged.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\tb\"c\xc3\xa9", "\"a\\tb\\\"c\xc3\xa9\""},
      {std::string("\x1f", 1), R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"back\\slash", R"("back\\slash")"},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"\x01\x0b", R"("\u0001\u000b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    tarn::json::append_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // The predicted length includes the two quotes, so even the empty text has length 2.
    EXPECT_EQ(tarn::json::string_length(c.text), out.size());
  }
}

// Every byte value at every position of texts longer than one eight-byte word, against a plain
// byte-by-byte escaper.
TEST(CanonicalJson, StringEscapesAtEveryPosition) {
  // Spells every escape out in a switch and shares neither the table nor the word test with the
  // writer, so a mistake in those shows up as a difference.
  auto reference = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char escape[8];
            // `%04x` gives lower-case digits, as the writer does. Six characters and the
            // terminator fit in the eight bytes.
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    // The text has 19 bytes: two whole words, at 0..7 and 8..15, and a tail of three. The changed
    // byte therefore passes through both the word test and the byte-by-byte end.
    for (std::size_t at = 0; at < 19; ++at) {
      // The last byte has its high bit set and is no complete UTF-8 sequence; the writer has to
      // copy it as it is.
      std::string text = "abcdefghijklmnopqr\xc3";
      text[at] = static_cast<char>(byte);
      std::string out;
      tarn::json::append_string(out, text);
      // ASSERT stops at the first mismatch instead of repeating it for up to 4864 combinations.
      ASSERT_EQ(out, reference(text)) << byte << " at " << at;
      ASSERT_EQ(tarn::json::string_length(text), out.size());
    }
  }
}

// Both 64-bit extremes are here because they are the longest texts the integer buffers must hold.
// All calls append to one string, which also shows that earlier content is kept.
TEST(CanonicalJson, Integers) {
  std::string out;
  tarn::json::append_int(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(',');
  tarn::json::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(',');
  tarn::json::append_int(out, 0);
  out.push_back(',');
  tarn::json::append_decimal_text(out, 1700000000123456789ULL);
  EXPECT_EQ(out, R"(-9223372036854775808,18446744073709551615,0,"1700000000123456789")");
}

}  // namespace
