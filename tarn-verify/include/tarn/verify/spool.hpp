// The verdict on a spool directory: every entry of every segment (frame and checksum), and each
// entry's key against its body by the rules of stored objects (tarn/verify/object.hpp), and its
// signal against its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/error.hpp"

namespace tarn::verify {

struct SpoolFailure {
  std::string segment;  // file name
  std::uint64_t offset = 0;
  std::string key;  // empty for damage of the frame
  std::string reason;
};

struct SpoolReport {
  std::uint64_t segments = 0;
  std::uint64_t entries = 0;
  std::uint64_t entries_by_signal[3] = {0, 0, 0};  // metrics, traces, logs
  std::uint64_t torn_tails = 0;  // cut off by the collector's next start; never acknowledged
  std::uint64_t set_aside = 0;   // segments in corrupt/ (not checked)
  std::uint64_t failed = 0;
  std::vector<SpoolFailure> first_failures;  // at most 20, in segment and offset order
  bool verified() const { return failed == 0; }
};

// Checks the segments of the spool directory `directory`; fails only when it cannot be listed.
Result<SpoolReport> verify_spool(const std::string& directory);

std::string render_spool_text(const SpoolReport& report, const std::string& directory);

}  // namespace tarn::verify
