// Linux pressure-stall figures: the ten-second averages of one resource class ("cpu", "memory",
// "io"), read from the class's file in the pressure directory (normally /proc/pressure).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"

namespace tarn::host {

// Where the kernel publishes the pressure-stall files.
inline constexpr std::string_view kPressureDirectory = "/proc/pressure";

// The classes the host task reads, in the order it reads them.
inline constexpr std::string_view kPressureClasses[] = {"cpu", "memory", "io"};

// Largest pressure file accepted, in bytes; one byte more is read to detect a longer file.
inline constexpr size_t kMaxPressureFileBytes = 4096;

struct PressureSample {
  std::string stall;  // "some" or "full", as written in the file
  double fraction;    // the line's avg10 figure divided by 100, from 0 to 1
};

// Reads `directory`/`class_word` afresh and returns one sample per line, in line order (never
// empty), or the first error. No state is kept between calls.
Result<std::vector<PressureSample>> read_pressure(std::string_view class_word,
                                                  std::string_view directory = kPressureDirectory);

// The parsing part of `read_pressure`: `text` is the file's whole content.
Result<std::vector<PressureSample>> parse_pressure(std::string_view text);

// The decimal number grammar of the avg10 figure, the one of common float-from-string parsers:
//   [+-]? ( inf | infinity | nan | digits [ "." digits? ] | "." digits ) ( [eE] [+-]? digits )?
// where the words are matched in any letter case and take no exponent. So "1." and ".5" parse,
// "." and "" do not. The value is correctly rounded; a too-large finite literal gives infinity.
Result<double> parse_decimal_number(std::string_view text);

}  // namespace tarn::host
