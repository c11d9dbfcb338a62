// The service run: connect to the store, serve the loopback listener, stop on SIGINT/SIGTERM.
#pragma once

#include "config.hpp"
#include "tarn/error.hpp"

namespace tarn {

// Runs the collector with a validated configuration until an orderly shutdown (success) or the
// first error.
Result<void> run_service(const SharedConfig& config);

}  // namespace tarn
