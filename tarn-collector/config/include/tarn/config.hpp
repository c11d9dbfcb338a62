// The collector's configuration: one TOML file, checked before it is read, validated once, and
// shared read-only for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "tarn/drevon.hpp"
#include "tarn/error.hpp"

namespace tarn {

// How spans and log records are written to the store.
enum class SpanLogWrites {
  put,   // one object at a time through the put sequence
  bulk,  // in BulkWrite groups, as metric points are
};

// The content encodings of export bodies that the collector decodes (`accept_encodings`); none
// by default, when any content-encoding other than "identity" is refused.
struct AcceptedEncodings {
  bool gzip = false;
  bool zstd = false;
};

// The most spans or log records one export may hold when `max_export_records` is set.
inline constexpr uint64_t kMaxExportRecords = 8192;

struct Config {
  ClientConfig drevon;
  std::string collector_id;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 4318};
  uint64_t host_interval_seconds = 30;
  uint64_t max_request_bytes = 4194304;
  uint64_t max_batch_points = 256;
  uint64_t max_batch_bytes = 262144;
  uint64_t max_inflight_requests = 4;
  bool collect_host = true;
  // Opt-in ways of writing spans and log records; the defaults write them one object at a time,
  // one after another.
  SpanLogWrites span_log_writes = SpanLogWrites::put;
  uint64_t put_concurrency = 1;  // put sequences of one request at once (put mode)
  // Opt-in ways of sending exports; the defaults accept uncompressed protobuf alone.
  AcceptedEncodings accept_encodings;
  bool accept_json = false;  // OTLP/JSON ("application/json") besides protobuf
  // The most spans or log records in one export; absent: max_batch_points.
  std::optional<uint64_t> max_export_records;
  // The OTLP/gRPC listener's address (loopback only); none by default.
  std::optional<boost::asio::ip::tcp::endpoint> grpc_listen;
  // The Prometheus scrape listener's address (loopback only); none by default.
  std::optional<boost::asio::ip::tcp::endpoint> prometheus_listen;
  // The spool (opt-in): where objects the store could not take are kept on disk until they are
  // stored; without it, such an export is answered 503.
  std::optional<std::string> spool_dir;   // an absolute path
  uint64_t spool_max_bytes = 1ull << 30;  // bytes of the spool's segment files at most
};

using SharedConfig = std::shared_ptr<const Config>;

// Largest configuration file accepted, in bytes.
inline constexpr uint64_t kMaxConfigFileBytes = 65536;

// Loads and validates the configuration file at `path`. Reads files only. A failure carries a
// short fixed text (which decides the failure category and is never shown) and, as its cause,
// the detail line that config_error_detail gives.
Result<SharedConfig> load_config(std::string_view path);

// For a failure of load_config or parse_config: one plain line naming the key or the check that
// failed and why, for a person checking the file ("max_batch_points: must be from 1 to 256",
// "file mode 0644: group or others may read it", "TOML syntax, line 3, column 9: ..."). It
// never quotes a value of the file: any value may be a credential. Only the check mode prints
// it; the diagnostic log never does.
std::string config_error_detail(const Error& error);

// Parses and validates configuration text (the part of `load_config` after the file checks).
Result<SharedConfig> parse_config(std::string_view toml_text, std::string_view source_name);

// Parses an IP socket address: "a.b.c.d:port" or "[ipv6]:port"; no host names.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "127.0.0.1:4318", or "[::1]:4318" for IPv6.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarn
