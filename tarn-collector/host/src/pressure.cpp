/*
 * Turns pressure stall text such as `some avg10=12.50 avg60=3.00` into samples whose figure is a
 * fraction from 0 to 1. read_pressure bounds the read, checks the encoding and hands the text to
 * parse_pressure, which cuts it into lines and tokens and passes the avg10 figure to
 * parse_decimal_number. The encoding check has to come before the split, because the code point
 * decoder does not validate its input. One bad line fails the whole text, so a caller gets a
 * sample for every line or an error.
 */
#include "tarn/host/pressure.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "read_file.hpp"
#include "tarn/text.hpp"
#include "tarn/utf8.hpp"

namespace tarn::host {
namespace {

// Decodes the code point at `i` of well-formed UTF-8 and moves `i` past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The lead byte alone decides the length. The bytes E2 80 83 have length 3 and decode to (0x2 <<
  // 12) | (0x00 << 6) | 0x03, which is U+2003, a white space.
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = length == 1   ? b0
                : length == 2 ? (b0 & 0x1F)
                : length == 3 ? (b0 & 0x0F)
                              : (b0 & 0x07);
  for (size_t k = 1; k < length && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The tokens of `line` (well-formed UTF-8) separated by runs of white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  size_t token_start = std::string_view::npos;
  while (i < line.size()) {
    // The decoder moves `i` past the code point, so its start is kept here; a token ends before
    // the white space, not after it.
    const size_t at = i;
    const bool space = is_white_space(next_code_point(line, i));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, at - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = at;
    }
  }
  // A token that reaches the end of the line has no white space after it to close it.
  if (token_start != std::string_view::npos)
    tokens.push_back(line.substr(token_start));
  return tokens;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

size_t count_digits(std::string_view s, size_t from) {
  size_t n = 0;
  while (from + n < s.size() && is_digit(s[from + n]))
    ++n;
  return n;
}

// True when `s` is digits with an optional fraction and an optional exponent (no sign).
bool is_decimal_literal(std::string_view s) {
  size_t i = 0;
  const size_t integer_digits = count_digits(s, i);
  i += integer_digits;
  size_t fraction_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction_digits = count_digits(s, i);
    i += fraction_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." and the empty string do
  // not.
  if (integer_digits == 0 && fraction_digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    const size_t exponent_digits = count_digits(s, i);
    if (exponent_digits == 0)
      return false;
    i += exponent_digits;
  }
  // Anything left over rejects the text, so "1.5x" fails, and so does "0x10", which strtod itself
  // would read as hexadecimal.
  return i == s.size();
}

// strtod in the "C" locale, so that the decimal point is always '.'.
std::optional<double> c_locale_strtod(const std::string& literal) {
  // Created once, at the first call, and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{})
    return std::nullopt;
  char* end = nullptr;
  const double value = ::strtod_l(literal.c_str(), &end, c_locale);  // ERANGE keeps ±inf or 0
  if (end != literal.c_str() + literal.size())
    return std::nullopt;
  return value;
}

}  // namespace

Result<double> parse_decimal_number(std::string_view text) {
  if (text.empty())
    return fail("cannot parse float from empty string");
  // The sign is remembered and cut off here because the literal check accepts none. A second sign
  // therefore fails: "+-1" leaves "-1", which starts with no digit. Infinity and NaN are valid
  // results, so a caller that needs a finite number has to test for it.
  const bool negative = text.front() == '-';
  std::string_view body = text;
  if (text.front() == '+' || text.front() == '-')
    body.remove_prefix(1);
  double magnitude;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_literal(body)) {
    const std::optional<double> value = c_locale_strtod(std::string(body));
    if (!value)
      return fail("invalid float literal");
    magnitude = *value;
  } else {
    return fail("invalid float literal");
  }
  return negative ? -magnitude : magnitude;
}

Result<std::vector<PressureSample>> parse_pressure(std::string_view text) {
  std::vector<PressureSample> samples;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A final newline leaves nothing behind it and adds no line, while a blank line in the middle
    // has no tokens and fails below.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);

    const std::vector<std::string_view> tokens = split_white_space(line);
    if (tokens.empty() || (tokens[0] != "some" && tokens[0] != "full"))
      return fail("unknown pressure stall class");
    constexpr std::string_view kAvg10 = "avg10=";
    std::optional<std::string_view> figure;
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (tokens[i].starts_with(kAvg10)) {
        figure = tokens[i].substr(kAvg10.size());
        break;
      }
    }
    if (!figure)
      return fail("pressure avg10 missing");
    Result<double> average = parse_decimal_number(*figure);
    if (!average)
      return unexpected(std::move(average).error());
    // NaN compares false with both bounds, so only the isfinite test stops it.
    if (!std::isfinite(*average) || *average < 0.0 || *average > 100.0)
      return fail("invalid pressure average");
    // The stall word is copied because the token is a view into text that read_pressure frees when
    // it returns. An average of 12.5 is stored as 0.125.
    samples.push_back(PressureSample{std::string(tokens[0]), *average / 100.0});
  }
  if (samples.empty())
    return fail("empty pressure sample");
  return samples;
}

Result<std::vector<PressureSample>> read_pressure(std::string_view class_word,
                                                  std::string_view directory) {
  std::string path(directory);
  path += '/';
  path += class_word;
  // The one extra byte tells a file of exactly the bound, which is accepted, from a longer one.
  Result<std::string> text = read_file_prefix(path, kMaxPressureFileBytes + 1);
  if (!text)
    return unexpected(std::move(text).error());
  if (!is_valid_utf8(*text))
    return fail("pressure file is not valid UTF-8");
  if (text->size() > kMaxPressureFileBytes)
    return fail("pressure sample exceeds size bound");
  return parse_pressure(*text);
}

}  // namespace tarn::host
