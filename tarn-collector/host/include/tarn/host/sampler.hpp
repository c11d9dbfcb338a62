// The host sampler: one OTLP metrics export request per tick from the host's figures.
//
// The request holds one ResourceMetrics (attributes "host.name", then "service.name" =
// "tarn-collector") with one ScopeMetrics without a scope, and these metrics, in order, each
// with one double point with flags 0 and the tick time:
//   tarn.host.cpu.utilization  "1"   gauge  CPU usage percent / 100
//   tarn.host.memory.total     "By"  gauge
//   tarn.host.memory.available "By"  gauge
//   tarn.host.memory.used      "By"  gauge  total - available (0 when available exceeds total)
//   tarn.collector.heartbeat   "1"   gauge  1.0
//   tarn.host.<class>.pressure "1"   gauge  per pressure sample of cpu, memory, io; "stall"
//   tarn.host.disk.total/free  "By"  gauge  per file system; "mountpoint"
//   tarn.host.network.received/transmitted "By" cumulative monotonic sum per interface, start
//                                     time = boot time; "interface"
// and, when the sampler is given the collector's figures, their metrics after the host rows
// (tarn/host/collector_metrics.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/host/host_stats.hpp"
#include "tarn/host/pressure.hpp"
#include "tarn/telemetry.hpp"

namespace tarn::host {

using ExportMetricsRequest =
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// What the sampler knows from its creation on.
struct HostIdentity {
  std::string host_name;             // "unknown" when the host has none
  uint64_t boot_time_unix_nano = 0;  // boot time in whole seconds x 1e9, saturating
};

// The reader's figures of one tick.
struct HostSnapshot {
  float cpu_usage_percent = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  std::vector<FileSystemSpace> file_systems;
  std::vector<InterfaceCounters> interfaces;
};

// The samples of one pressure class that could be read.
struct PressureClassSamples {
  std::string class_word;
  std::vector<PressureSample> samples;
};

// Builds one tick's request. Pure.
ExportMetricsRequest build_host_request(const HostIdentity& identity, const HostSnapshot& snapshot,
                                        const std::vector<PressureClassSamples>& pressure,
                                        uint64_t time_unix_nano);

// Nanoseconds since the Unix epoch; 0 before the epoch.
uint64_t unix_nanos(std::chrono::system_clock::time_point time);
// Seconds x 1e9, saturating at 2^64 - 1.
uint64_t seconds_to_nanos(uint64_t seconds);

struct HostSamplerOptions {
  std::string proc_root = std::string(kProcRoot);
  std::string pressure_directory = std::string(kPressureDirectory);
  SpaceQuery space_query = query_statvfs;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
  // The collector's own figures, appended after the host rows of every tick; none when null.
  const telemetry::Telemetry* collector_figures = nullptr;
};

class HostSampler {
 public:
  // Creates the reader and primes it (CPU usage, memory, file systems, interfaces), then reads
  // the boot time and the host name.
  explicit HostSampler(HostSamplerOptions options = {});

  // One tick: refreshes the reader, reads the wall clock once and the pressure classes "cpu",
  // "memory", "io" (a class that cannot be read or parsed is left out), and builds the request;
  // then appends a snapshot of the collector's figures, if it has them.
  ExportMetricsRequest sample();

  const HostIdentity& identity() const { return identity_; }

 private:
  HostSamplerOptions options_;
  HostStatsReader reader_;
  HostIdentity identity_;
};

}  // namespace tarn::host
