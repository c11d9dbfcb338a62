// Small helpers of the spool tests: entries with recognisable keys, and reading what is in a
// spool back.
#pragma once

#include <string>
#include <vector>

#include "tarn/spool.hpp"

namespace tarn::testing {

inline SpoolOptions options_for(const std::string& directory, std::uint64_t max_bytes = 1ull << 30,
                                std::uint64_t segment_bytes = 64ull << 20) {
  SpoolOptions options;
  options.directory = directory;
  options.max_bytes = max_bytes;
  options.segment_bytes = segment_bytes;
  return options;
}

inline SpoolEntry entry(int n, Signal signal = Signal::metrics, std::size_t body_bytes = 40) {
  std::string body = "{\"n\":" + std::to_string(n) + "}";
  body.resize(std::max(body.size(), body_bytes), ' ');
  return SpoolEntry{signal, StoredObject{"metrics/v3/k" + std::to_string(n) + ".json", body}, 0};
}

inline std::vector<SpoolEntry> entries(int first, int count) {
  std::vector<SpoolEntry> out;
  for (int n = first; n < first + count; ++n)
    out.push_back(entry(n));
  return out;
}

// The keys of every entry in the spool, in order, read without releasing anything.
inline std::vector<std::string> spooled_keys(Spool& spool) {
  std::vector<std::string> keys;
  Result<DrainBatch> batch = spool.read(1'000'000, 1ull << 40);
  if (!batch)
    return {"<read failed: " + batch.error().text() + ">"};
  for (const SpoolEntry& e : batch->entries)
    keys.push_back(e.object.key);
  return keys;
}

inline std::vector<std::string> keys_of(int first, int count) {
  std::vector<std::string> out;
  for (const SpoolEntry& e : entries(first, count))
    out.push_back(e.object.key);
  return out;
}

}  // namespace tarn::testing
