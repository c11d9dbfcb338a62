// The service run: connect to the store, serve the loopback listener, stop on SIGINT/SIGTERM.
#pragma once

#include <chrono>

#include "tarn/config.hpp"
#include "tarn/drevon.hpp"
#include "tarn/error.hpp"
#include "tarn/http.hpp"

namespace tarn {

// Timings of the service's parts; the defaults are the production values. Tests shorten them.
struct ServiceHooks {
  DrevonTiming drevon_timing;
  std::chrono::steady_clock::duration request_deadline = http::kRequestDeadline;
  http::ServeOptions serve_options;
};

// Runs the collector with a validated configuration: checks the store connection fields,
// connects to the store, binds the listener, starts the host task when configured, logs
// "Tarn Collector listening" and serves until SIGINT or SIGTERM has drained every connection.
// Ends with success after that orderly shutdown, or with the first error.
Result<void> run_service(const SharedConfig& config, ServiceHooks hooks = {});

}  // namespace tarn
