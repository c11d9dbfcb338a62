// The diagnostic log: one JSON object per line on standard error.
//
//   {"timestamp":"2024-03-07T12:00:00.000000Z","level":"INFO","fields":{"message":...},
//    "target":"tarn_collector"}
//
// Only the six events below exist. Each is written as one whole line, whatever thread logs it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::log {

// INFO tarn_collector: "Tarn Collector listening"; with `grpc_listen_address` when the OTLP/gRPC
// listener is on, and `prometheus_listen_address` when the scrape listener is.
void listening(std::string_view listen_address,
               std::optional<std::string_view> grpc_listen_address = std::nullopt,
               std::optional<std::string_view> prometheus_listen_address = std::nullopt);
// ERROR tarn_collector: "Tarn Collector failed; check configuration/connectivity".
void collector_failed(std::string_view failure_category);
// ERROR tarn_collector::receiver: "Export failed; request not acknowledged".
void export_failed(std::string_view signal, std::string_view failure_category);
// ERROR tarn_collector::host: "Host export failed; observation not stored".
void host_export_failed(std::string_view failure_category);
// ERROR tarn_collector::spool: "Spool segment corrupt; moved aside", with the segment's file
// name (in the spool directory's corrupt/ now).
void spool_segment_corrupt(std::string_view segment);
// ERROR tarn_collector::spool: "Spool drainer failed; restarting".
void spool_drainer_failed();

// Where whole lines (with their newline) go. The default writes to standard error.
using LineWriter = std::function<void(std::string_view line)>;
// Replaces the writer (tests capture lines this way); returns the previous one.
LineWriter set_line_writer(LineWriter writer);

// Writes all of `text` to `fd`, again after a short write or an interruption; other write
// errors drop the rest (there is nowhere left to report them).
void write_all(int fd, std::string_view text);

// "2024-03-07T12:00:00.123456Z" for a wall-clock time.
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point time);

}  // namespace tarn::log
