/*
 * Appends the collector's own figures, taken from one telemetry snapshot, to a metrics request
 * that already holds a resource and a scope. append_collector_metrics picks the last scope of the
 * last resource and binds an Appender to it; every Appender call that writes adds one metric with
 * one point, so the call order is the order in the request. Nothing is kept between ticks: sums
 * and histograms carry totals counted from the snapshot's start time. Series with attributes stay
 * out until they have counted something, while the plain gauges and sums are written even at zero.
 */
#include "tarn/host/collector_metrics.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/grpc_code_name.hpp"

namespace tarn::host {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A template because number points and histogram points are unrelated message types that both
// offer add_attributes. The views are copied into the message here, so the caller's braced list
// need only live for the call.
template <class Point>
void set_attributes(Point& point, Attributes attributes) {
  for (const auto& [key, value] : attributes) {
    otlp_common::KeyValue& key_value = *point.add_attributes();
    key_value.set_key(std::string(key));
    key_value.mutable_value()->set_string_value(std::string(value));
  }
}

// Appends the metrics of one tick to one scope.
class Appender {
 public:
  Appender(otlp_metrics::ScopeMetrics& scope, uint64_t start_time_unix_nano,
           uint64_t time_unix_nano)
      : scope_(scope), start_(start_time_unix_nano), now_(time_unix_nano) {}

  // A gauge is a current reading, so its point gets no start time. The conversion to double is
  // exact up to 2^53.
  void gauge(std::string_view name, std::string_view unit, uint64_t value) {
    otlp_metrics::NumberDataPoint& point = *metric(name, unit).mutable_gauge()->add_data_points();
    point.set_time_unix_nano(now_);
    point.set_as_double(static_cast<double>(value));
  }

  // The value is the whole count since start_, not the increase since the last tick. The figure
  // and the start time must therefore come from the same snapshot.
  void sum(std::string_view name, std::string_view unit, uint64_t value, Attributes attributes) {
    otlp_metrics::Sum& sum = *metric(name, unit).mutable_sum();
    sum.set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    sum.set_is_monotonic(true);
    otlp_metrics::NumberDataPoint& point = *sum.add_data_points();
    point.set_start_time_unix_nano(start_);
    point.set_time_unix_nano(now_);
    point.set_as_double(static_cast<double>(value));
    set_attributes(point, attributes);
  }

  // A sum of a series with attributes: only once it has counted something.
  void series_sum(std::string_view name, std::string_view unit, uint64_t value,
                  Attributes attributes) {
    if (value != 0)
      sum(name, unit, value, attributes);
  }

  void duration_histogram(std::string_view name, const telemetry::DurationHistogram& durations,
                          Attributes attributes) {
    const uint64_t count = durations.count();
    // This must come before metric(), which appends at once; a later return would leave a metric
    // without data in the request.
    if (count == 0)
      return;
    otlp_metrics::Histogram& histogram = *metric(name, "s").mutable_histogram();
    histogram.set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    otlp_metrics::HistogramDataPoint& point = *histogram.add_data_points();
    point.set_start_time_unix_nano(start_);
    point.set_time_unix_nano(now_);
    point.set_count(count);
    // OTLP durations are given in the unit "s" here, so 1,500,000,000 ns becomes 1.5.
    point.set_sum(static_cast<double>(durations.sum_nanos) / 1e9);
    for (const uint64_t bucket : durations.bucket_counts)
      point.add_bucket_counts(bucket);
    // OTLP expects one more bucket count than bounds, the last bucket taking what lies above the
    // last bound. The two arrays must keep that relation when either changes.
    for (const double bound : telemetry::kDurationBoundsSeconds)
      point.add_explicit_bounds(bound);
    set_attributes(point, attributes);
  }

 private:
  // Adds a new Metric on each call, even for a name already present. Two signals of one counter
  // thus become two metrics of the same name, told apart by the attributes of their points.
  otlp_metrics::Metric& metric(std::string_view name, std::string_view unit) {
    otlp_metrics::Metric& metric = *scope_.add_metrics();
    metric.set_name(std::string(name));
    metric.set_unit(std::string(unit));
    return metric;
  }

  // Held by reference, so the request that owns the scope must outlive the Appender.
  otlp_metrics::ScopeMetrics& scope_;
  uint64_t start_;
  uint64_t now_;
};

}  // namespace

void append_collector_metrics(
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
    const telemetry::Snapshot& figures, uint64_t time_unix_nano) {
  using namespace telemetry;
  // A request without a resource, or below without a scope, is left unchanged; an index of size -
  // 1 would otherwise be -1.
  if (request.resource_metrics_size() == 0)
    return;
  otlp_metrics::ResourceMetrics& resource_metrics =
      *request.mutable_resource_metrics(request.resource_metrics_size() - 1);
  if (resource_metrics.scope_metrics_size() == 0)
    return;
  Appender add(*resource_metrics.mutable_scope_metrics(resource_metrics.scope_metrics_size() - 1),
               figures.start_time_unix_nano, time_unix_nano);

  for (const Signal signal : kSignals) {
    // The slot number both indexes the counters and selects the status text, so the two must keep
    // the same order.
    for (size_t slot = 0; slot < kStatusSlotCount; ++slot) {
      add.series_sum("tarn.collector.exports.answered", "{request}",
                     figures.exports_answered[index(signal)][slot],
                     {{"signal", signal_name(signal)}, {"status", status_slot_name(slot)}});
    }
  }
  for (const Signal signal : kSignals) {
    add.series_sum("tarn.collector.exports.abandoned", "{request}",
                   figures.exports_abandoned[index(signal)], {{"signal", signal_name(signal)}});
  }
  // These two have no attributes and are written at zero too, so they are present from the first
  // tick.
  add.gauge("tarn.collector.requests.active", "{request}", figures.requests_active);
  add.sum("tarn.collector.requests.refused", "{request}", figures.requests_refused, {});
  for (const Signal signal : kSignals) {
    add.series_sum("tarn.collector.records.stored", "{record}",
                   figures.records_stored[index(signal)], {{"signal", signal_name(signal)}});
  }
  for (const StoreMethod method : kStoreMethods) {
    // The index is cast to StoreOutcome, which requires the enumerators to run from 0 to
    // kStoreOutcomeCount - 1 without gaps.
    for (size_t outcome = 0; outcome < kStoreOutcomeCount; ++outcome) {
      add.series_sum("tarn.collector.store.calls", "{call}",
                     figures.store_calls[index(method)][outcome],
                     {{"method", store_method_name(method)},
                      {"outcome", store_outcome_name(static_cast<StoreOutcome>(outcome))}});
    }
  }
  for (const StoreMethod method : kStoreMethods) {
    add.series_sum("tarn.collector.store.retries", "{retry}", figures.store_retries[index(method)],
                   {{"method", store_method_name(method)}});
  }
  for (const StoreMethod method : kStoreMethods) {
    add.duration_histogram("tarn.collector.store.duration", figures.store_durations[index(method)],
                           {{"method", store_method_name(method)}});
  }
  // The reasons are listed by hand; a further reason is exported only once it is added here.
  for (const TokenExchangeReason reason :
       {TokenExchangeReason::empty, TokenExchangeReason::expired}) {
    add.series_sum("tarn.collector.store.token_exchanges", "{exchange}",
                   figures.token_exchanges[index(reason)],
                   {{"reason", token_exchange_reason_name(reason)}});
  }
  // The OTLP/gRPC listener's exports; only once it has counted one (it is off by default).
  for (const Signal signal : kSignals) {
    // The array position is the numeric gRPC status code, which is why it can be passed to
    // grpc_code_name directly.
    for (size_t code = 0; code < telemetry::kGrpcCodeCount; ++code) {
      add.series_sum(
          "tarn.collector.grpc.exports.answered", "{request}",
          figures.grpc_exports_answered[index(signal)][code],
          {{"signal", signal_name(signal)}, {"code", grpc_code_name(static_cast<int>(code))}});
    }
  }
  for (const Signal signal : kSignals) {
    add.series_sum("tarn.collector.grpc.exports.abandoned", "{request}",
                   figures.grpc_exports_abandoned[index(signal)],
                   {{"signal", signal_name(signal)}});
  }
  // The spool's figures, only when one is configured: without it every tick is as it was.
  if (figures.spool.enabled) {
    const SpoolFigures& spool = figures.spool;
    add.gauge("tarn.collector.spool.bytes", "By", spool.bytes);
    add.gauge("tarn.collector.spool.objects", "{object}", spool.objects);
    // An oldest time of 0, or one later than the tick, gives age 0; without the second test the
    // unsigned subtraction would wrap to a huge age. Otherwise whole seconds are kept: a
    // difference of 2,900,000,000 ns gives 2.
    const uint64_t age_seconds =
        spool.oldest_unix_nanos == 0 || spool.oldest_unix_nanos > time_unix_nano
            ? 0
            : (time_unix_nano - spool.oldest_unix_nanos) / 1'000'000'000;
    add.gauge("tarn.collector.spool.oldest_age", "s", age_seconds);
    add.sum("tarn.collector.spool.appends", "{append}", spool.appends, {});
    add.sum("tarn.collector.spool.drained", "{object}", spool.drained, {});
    add.sum("tarn.collector.spool.corrupt", "{entry}", spool.corrupt_entries, {});
  }
}

}  // namespace tarn::host
