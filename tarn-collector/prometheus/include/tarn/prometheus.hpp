// The Prometheus scrape endpoint (`prometheus_listen`): GET /metrics answers the collector's own
// figures (tarn/figures.hpp) as they are at the scrape, in the text exposition format 0.0.4,
// followed by the standard process_* figures of this process.
//
// Names follow the OpenTelemetry-to-Prometheus rules: every character outside [a-zA-Z0-9_:]
// becomes an underscore, the unit becomes a suffix (s: _seconds, By: _bytes; an annotation such
// as {request} none) unless the name already ends with it, and a sum (cumulative, monotonic)
// ends in _total. A histogram gives _bucket series with cumulative counts under `le` (its bounds,
// then +Inf), _sum and _count. Attributes become labels. Every family has its HELP and TYPE
// lines, and a family without a series yet has none.
//
//   tarn_collector_records_stored_total{signal="traces"} 12
//   tarn_collector_spool_bytes 4096
//   tarn_collector_store_duration_seconds_bucket{method="BulkWrite",le="0.005"} 3
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/figures.hpp"
#include "tarn/host/host_stats.hpp"
#include "tarn/http.hpp"

namespace tarn::prometheus {

// The content type of the answer to a scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// The Prometheus name of a figure: "tarn_collector_records_stored_total".
std::string metric_name(const telemetry::Figure& figure);

// The exposition of `figures` (the spool's oldest age taken at `now_unix_nanos`), then of the
// process when its figures are known: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds (when limited),
// process_start_time_seconds (when known).
std::string exposition(const telemetry::Snapshot& figures, std::uint64_t now_unix_nanos,
                       const std::optional<host::ProcessFigures>& process);

// The scrape listener's router: GET /metrics answered with the exposition of this
// process's figures at that moment (the process read under `proc_root`); other paths 404, other
// methods 405.
http::RouterPtr make_scrape_router(std::string proc_root = std::string(host::kProcRoot));

}  // namespace tarn::prometheus
