// UTF-8 checks for text that comes from outside (arguments, files).
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as text, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn
