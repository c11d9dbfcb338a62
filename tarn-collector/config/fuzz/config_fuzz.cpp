// Fuzz target: the configuration loader on arbitrary text (everything after the file checks),
// and the socket address parser on the same bytes.
//
// Properties: nothing crashes or throws; a configuration that loads satisfies every validation
// rule; a socket address that parses prints as text that parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/config.hpp"
#include "tarn/fuzzing.hpp"
#include "tarn/loopback.hpp"

using tarn::testing::fuzz_require;

namespace {

bool is_identity_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void check_loaded(const tarn::Config& config) {
  fuzz_require(!config.collector_id.empty() && config.collector_id.size() <= 128,
               "collector_id length 1 to 128");
  for (char c : config.collector_id)
    fuzz_require(is_identity_byte(c), "collector_id bytes");
  fuzz_require(tarn::is_numeric_loopback(config.listen.address().to_string()),
               "listen is loopback");
  const auto in = [](uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; };
  fuzz_require(in(config.host_interval_seconds, 1, 3600), "host interval range");
  fuzz_require(in(config.max_request_bytes, 1024, 16777216), "request byte limit range");
  fuzz_require(in(config.max_batch_points, 1, 256), "batch points range");
  fuzz_require(in(config.max_batch_bytes, 1024, 262144), "batch bytes range");
  fuzz_require(in(config.max_inflight_requests, 1, 32), "in-flight range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > tarn::kMaxConfigFileBytes)
    return -1;  // load_config refuses such files before parsing

  auto config = tarn::parse_config(text, "fuzz.toml");
  if (config)
    check_loaded(**config);

  auto address = tarn::parse_socket_address(text);
  if (address) {
    const std::string printed = tarn::socket_address_text(*address);
    auto again = tarn::parse_socket_address(printed);
    fuzz_require(again.has_value() && *again == *address, "socket address round trip");
  }
  return 0;
}
