// Helpers for the libFuzzer targets: a property check that stops the run with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarn::testing {

// Ends the fuzz run (libFuzzer saves the input as a crash) when `holds` is false.
inline void fuzz_require(bool holds, std::string_view property) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace tarn::testing
