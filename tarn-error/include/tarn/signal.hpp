#pragma once
// The three OpenTelemetry signals: what an export request carries, what a stored record is of,
// what the collector's own figures are counted by. The one enumeration of them in the tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

enum class Signal : std::uint8_t { metrics, traces, logs };
inline constexpr std::size_t kSignalCount = 3;
inline constexpr std::array<Signal, kSignalCount> kSignals = {Signal::metrics, Signal::traces,
                                                              Signal::logs};

// "metrics", "traces", "logs".
constexpr std::string_view signal_name(Signal signal) {
  switch (signal) {
    case Signal::metrics:
      return "metrics";
    case Signal::traces:
      return "traces";
    case Signal::logs:
      return "logs";
  }
  return "metrics";
}

}  // namespace tarn
