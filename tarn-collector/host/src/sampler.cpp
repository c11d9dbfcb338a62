/*
 * Builds one OTLP metrics request per tick from the state of the host. HostSampler keeps a reader
 * and the host's identity; sample() refreshes the reader, copies its figures into a snapshot, adds
 * the pressure classes it can read and passes all of it to build_host_request, which writes them
 * as metrics of a single scope. The collector's own figures, if a source is set, are appended to
 * that finished request. The order of the add calls is the order of the rows, and all host points
 * of a tick carry the same time.
 */
#include "tarn/host/sampler.hpp"

#include <string_view>

#include "tarn/host/collector_metrics.hpp"

namespace tarn::host {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;

// Holds views only, so the strings behind it have to live until set_string_attribute has copied
// them into the message.
struct Attribute {
  std::string_view key;
  std::string_view value;
};

void set_string_attribute(otlp_common::KeyValue& key_value, Attribute attribute) {
  key_value.set_key(std::string(attribute.key));
  key_value.mutable_value()->set_string_value(std::string(attribute.value));
}

otlp_metrics::NumberDataPoint& fill_point(otlp_metrics::NumberDataPoint& point, double value,
                                          uint64_t time_unix_nano,
                                          std::optional<Attribute> attribute) {
  // The point is returned so that a sum can still set its start time, which a gauge leaves at 0.
  point.set_time_unix_nano(time_unix_nano);
  point.set_as_double(value);
  if (attribute)
    set_string_attribute(*point.add_attributes(), *attribute);
  return point;
}

otlp_metrics::Metric& add_metric(otlp_metrics::ScopeMetrics& scope, std::string name,
                                 std::string_view unit) {
  // The metric has no data yet. The caller's mutable_gauge() or mutable_sum() selects the kind,
  // and selecting a second kind would discard the first.
  otlp_metrics::Metric& metric = *scope.add_metrics();
  metric.set_name(std::move(name));
  metric.set_unit(std::string(unit));
  return metric;
}

void add_gauge(otlp_metrics::ScopeMetrics& scope, std::string name, std::string_view unit,
               double value, uint64_t time_unix_nano,
               std::optional<Attribute> attribute = std::nullopt) {
  otlp_metrics::Metric& metric = add_metric(scope, std::move(name), unit);
  fill_point(*metric.mutable_gauge()->add_data_points(), value, time_unix_nano, attribute);
}

void add_cumulative_sum(otlp_metrics::ScopeMetrics& scope, std::string name, std::string_view unit,
                        double value, uint64_t start_time_unix_nano, uint64_t time_unix_nano,
                        Attribute attribute) {
  otlp_metrics::Sum& sum = *add_metric(scope, std::move(name), unit).mutable_sum();
  // Cumulative and monotonic tell a receiver that the value is a running total since the start
  // time and that a drop means a restart, not a negative amount.
  sum.set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum.set_is_monotonic(true);
  fill_point(*sum.add_data_points(), value, time_unix_nano, attribute)
      .set_start_time_unix_nano(start_time_unix_nano);
}

double as_double(uint64_t bytes) {
  // A double holds whole numbers exactly up to 2^53, about 9 * 10^15 bytes; larger counts are
  // rounded.
  return static_cast<double>(bytes);
}

}  // namespace

// Five fixed rows come first, then one per pressure sample, two per file system and two per
// interface. Each row is a metric of its own with one point, so two mounts give two metrics named
// "tarn.host.disk.total" that differ in their attribute. One sample, one mount and one interface
// make 5 + 1 + 2 + 2 = 10 rows.
ExportMetricsRequest build_host_request(const HostIdentity& identity, const HostSnapshot& snapshot,
                                        const std::vector<PressureClassSamples>& pressure,
                                        uint64_t time_unix_nano) {
  ExportMetricsRequest request;
  otlp_metrics::ResourceMetrics& resource_metrics = *request.add_resource_metrics();
  auto& resource = *resource_metrics.mutable_resource();
  set_string_attribute(*resource.add_attributes(), {"host.name", identity.host_name});
  set_string_attribute(*resource.add_attributes(), {"service.name", "tarn-collector"});

  otlp_metrics::ScopeMetrics& scope = *resource_metrics.add_scope_metrics();
  const uint64_t now = time_unix_nano;
  // The reader gives a percentage and the metric is a ratio: 12.5 becomes 0.125.
  add_gauge(scope, "tarn.host.cpu.utilization", "1",
            static_cast<double>(snapshot.cpu_usage_percent) / 100.0, now);
  add_gauge(scope, "tarn.host.memory.total", "By", as_double(snapshot.total_memory_bytes), now);
  add_gauge(scope, "tarn.host.memory.available", "By", as_double(snapshot.available_memory_bytes),
            now);
  // The reader's available figure should never exceed the total; if it does, the used figure
  // is 0 rather than a wrapped-around 2^64 - x.
  const uint64_t used = snapshot.total_memory_bytes > snapshot.available_memory_bytes
                            ? snapshot.total_memory_bytes - snapshot.available_memory_bytes
                            : 0;
  add_gauge(scope, "tarn.host.memory.used", "By", as_double(used), now);
  add_gauge(scope, "tarn.collector.heartbeat", "1", 1.0, now);

  for (const PressureClassSamples& pressure_class : pressure) {
    for (const PressureSample& sample : pressure_class.samples) {
      add_gauge(scope, "tarn.host." + pressure_class.class_word + ".pressure", "1", sample.fraction,
                now, Attribute{"stall", sample.stall});
    }
  }
  for (const FileSystemSpace& file_system : snapshot.file_systems) {
    const Attribute mount_point{"mountpoint", file_system.mount_point};
    add_gauge(scope, "tarn.host.disk.total", "By", as_double(file_system.total_bytes), now,
              mount_point);
    add_gauge(scope, "tarn.host.disk.free", "By", as_double(file_system.available_bytes), now,
              mount_point);
  }
  for (const InterfaceCounters& interface : snapshot.interfaces) {
    const Attribute name{"interface", interface.name};
    add_cumulative_sum(scope, "tarn.host.network.received", "By",
                       as_double(interface.received_bytes), identity.boot_time_unix_nano, now,
                       name);
    add_cumulative_sum(scope, "tarn.host.network.transmitted", "By",
                       as_double(interface.transmitted_bytes), identity.boot_time_unix_nano, now,
                       name);
  }
  return request;
}

uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a time
  // far in the future.
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

uint64_t seconds_to_nanos(uint64_t seconds) {
  uint64_t nanos;
  // Saturates instead of wrapping; the product no longer fits from 18,446,744,074 seconds on.
  return __builtin_mul_overflow(seconds, uint64_t{1'000'000'000}, &nanos) ? UINT64_MAX : nanos;
}

// The reader is built from options_, not from the moved-out parameter, so options_ has to stay
// declared before reader_: members are initialised in the order of their declaration. The host
// name and boot time are read once here and kept for the sampler's whole life.
HostSampler::HostSampler(HostSamplerOptions options)
    : options_(std::move(options)), reader_(options_.proc_root, options_.space_query) {
  reader_.refresh_cpu_usage();
  reader_.refresh_memory();
  reader_.refresh_file_systems();
  reader_.refresh_interfaces();
  // Without a boot time the network sums start at 0, the beginning of the epoch.
  identity_.boot_time_unix_nano = seconds_to_nanos(reader_.boot_time_seconds().value_or(0));
  identity_.host_name = HostStatsReader::host_name().value_or("unknown");
}

ExportMetricsRequest HostSampler::sample() {
  reader_.refresh_cpu_usage();
  reader_.refresh_memory();
  reader_.refresh_file_systems();
  reader_.refresh_interfaces();
  // Taken once, after the refreshes, and used for the whole tick.
  const uint64_t now = unix_nanos(options_.wall_clock());

  const HostSnapshot snapshot{reader_.cpu_usage_percent(), reader_.total_memory_bytes(),
                              reader_.available_memory_bytes(), reader_.file_systems(),
                              reader_.interfaces()};
  std::vector<PressureClassSamples> pressure;
  for (std::string_view class_word : kPressureClasses) {
    Result<std::vector<PressureSample>> samples =
        read_pressure(class_word, options_.pressure_directory);
    if (samples)  // an unreadable class is left out of the tick, without a log line
      pressure.push_back(PressureClassSamples{std::string(class_word), std::move(*samples)});
  }
  ExportMetricsRequest request = build_host_request(identity_, snapshot, pressure, now);
  // A null pointer means no collector figures. This has to follow build_host_request, because the
  // rows are added to the scope it created.
  if (options_.collector_figures != nullptr)
    append_collector_metrics(request, options_.collector_figures->snapshot(), now);
  return request;
}

}  // namespace tarn::host
