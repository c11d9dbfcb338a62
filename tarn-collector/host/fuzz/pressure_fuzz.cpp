// Fuzz target: the pressure-stall parser and its number grammar on arbitrary text.
//
// Properties: nothing crashes; a file that parses gives one sample per line, each "some" or
// "full" with a finite fraction from 0 to 1; the avg10 number parser agrees with the standard
// library's correctly rounded std::from_chars wherever both accept the text.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "tarn/fuzzing.hpp"
#include "tarn/host/pressure.hpp"
#include "tarn/utf8.hpp"

using tarn::testing::fuzz_require;

namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

size_t line_count(std::string_view text) {
  size_t lines = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    ++lines;
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return lines;
}

void check_number(std::string_view text) {
  const tarn::Result<double> parsed = tarn::host::parse_decimal_number(text);
  // std::from_chars takes no leading '+' and also accepts "nan(chars)"; compare on the rest.
  std::string_view unsigned_text = text;
  if (unsigned_text.starts_with('+')) {
    unsigned_text.remove_prefix(1);
    if (unsigned_text.starts_with('+') || unsigned_text.starts_with('-')) {
      fuzz_require(!parsed.has_value(), "two signs are refused");
      return;
    }
  }
  if (unsigned_text.find('(') != std::string_view::npos)
    return;
  double reference = 0;
  const auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), reference);
  const bool whole = end == unsigned_text.data() + unsigned_text.size();
  if (error == std::errc() && whole) {
    fuzz_require(parsed.has_value(), "a number std::from_chars reads whole is accepted");
    fuzz_require(same_double(*parsed, reference), "the number is correctly rounded");
  } else if (error == std::errc::result_out_of_range && whole) {
    fuzz_require(parsed.has_value(), "an out-of-range number is accepted");
    fuzz_require(std::isinf(*parsed) || std::fabs(*parsed) < std::numeric_limits<double>::min(),
                 "an out-of-range number is infinite or below the normal range");
  } else {
    fuzz_require(!parsed.has_value(), "text std::from_chars refuses is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_number(text);

  // read_pressure hands over only bounded, valid UTF-8 text; anything else must still not crash.
  const auto samples = tarn::host::parse_pressure(text);
  if (!samples || size > tarn::host::kMaxPressureFileBytes || !tarn::is_valid_utf8(text))
    return 0;
  fuzz_require(samples->size() == line_count(text), "one sample per line");
  for (const tarn::host::PressureSample& sample : *samples) {
    fuzz_require(sample.stall == "some" || sample.stall == "full", "stall kind");
    fuzz_require(std::isfinite(sample.fraction) && sample.fraction >= 0.0 && sample.fraction <= 1.0,
                 "fraction from 0 to 1");
  }
  return 0;
}
