/*
 * Appends the collector's own figures to an OTLP export request that already holds the host rows.
 * append_collector_metrics picks the request's last scope, wraps it in an Appender and hands that
 * to telemetry::write_figures as its FigureWriter. Each callback adds one metric with one data
 * point straight into the scope, so nothing is buffered and the callback order is the metric
 * order. The start time comes from the snapshot and the tick time from the caller.
 */
#include "tarn/host/collector_metrics.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "tarn/figures.hpp"

namespace tarn::host {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_metrics = opentelemetry::proto::metrics::v1;

using telemetry::FigureAttributes;

template <class Point>
void set_attributes(Point& point, FigureAttributes attributes) {
  // Attributes keep the order they are given in, and each value is written as an OTLP string.
  // Duplicate keys would be written twice.
  for (const auto& [key, value] : attributes) {
    otlp_common::KeyValue& key_value = *point.add_attributes();
    key_value.set_key(std::string(key));
    key_value.mutable_value()->set_string_value(std::string(value));
  }
}

// Appends the metrics of one tick to one scope, each figure as a metric of its own.
class Appender final : public telemetry::FigureWriter {
 public:
  Appender(otlp_metrics::ScopeMetrics& scope, uint64_t start_time_unix_nano,
           uint64_t time_unix_nano)
      : scope_(scope), start_(start_time_unix_nano), now_(time_unix_nano) {}

  void number(const telemetry::Figure& figure, uint64_t value,
              FigureAttributes attributes) override {
    // The metric is created before its kind is looked at, so each call leaves exactly one metric
    // in the scope.
    otlp_metrics::Metric& added = metric(figure);
    otlp_metrics::NumberDataPoint* point = nullptr;
    // Every kind other than gauge becomes a cumulative monotonic sum. Only the sum carries a start
    // time, since its value counts from there.
    if (figure.kind == telemetry::FigureKind::gauge) {
      point = added.mutable_gauge()->add_data_points();
    } else {
      otlp_metrics::Sum& sum = *added.mutable_sum();
      sum.set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
      sum.set_is_monotonic(true);
      point = sum.add_data_points();
      point->set_start_time_unix_nano(start_);
    }
    point->set_time_unix_nano(now_);
    // A double holds integers exactly up to 2^53; larger values are rounded.
    point->set_as_double(static_cast<double>(value));
    set_attributes(*point, attributes);
  }

  void histogram(const telemetry::Figure& figure, const telemetry::DurationHistogram& durations,
                 FigureAttributes attributes) override {
    otlp_metrics::Histogram& histogram = *metric(figure).mutable_histogram();
    histogram.set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    otlp_metrics::HistogramDataPoint& point = *histogram.add_data_points();
    point.set_start_time_unix_nano(start_);
    point.set_time_unix_nano(now_);
    point.set_count(durations.count());
    // The sum is kept in nanoseconds and sent in seconds, the unit of the bounds below:
    // 1,500,000,000 becomes 1.5.
    point.set_sum(static_cast<double>(durations.sum_nanos) / 1e9);
    for (const uint64_t bucket : durations.bucket_counts)
      point.add_bucket_counts(bucket);
    // OTLP expects one bucket count more than there are bounds, the last bucket being open-ended,
    // so the two arrays must change together.
    for (const double bound : telemetry::kDurationBoundsSeconds)
      point.add_explicit_bounds(bound);
    set_attributes(point, attributes);
  }

 private:
  otlp_metrics::Metric& metric(const telemetry::Figure& figure) {
    otlp_metrics::Metric& metric = *scope_.add_metrics();
    metric.set_name(std::string(figure.name));
    metric.set_unit(std::string(figure.unit));
    return metric;
  }

  // Refers into the request's message, so the Appender must not outlive the request.
  otlp_metrics::ScopeMetrics& scope_;
  uint64_t start_;
  uint64_t now_;
};

}  // namespace

void append_collector_metrics(
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
    const telemetry::Snapshot& figures, uint64_t time_unix_nano) {
  // Without a resource or a scope there is nowhere to append, and the index of the last element
  // would be -1; the request is then left as it is.
  if (request.resource_metrics_size() == 0)
    return;
  otlp_metrics::ResourceMetrics& resource_metrics =
      *request.mutable_resource_metrics(request.resource_metrics_size() - 1);
  if (resource_metrics.scope_metrics_size() == 0)
    return;
  Appender add(*resource_metrics.mutable_scope_metrics(resource_metrics.scope_metrics_size() - 1),
               figures.start_time_unix_nano, time_unix_nano);
  telemetry::write_figures(figures, time_unix_nano, add);
}

}  // namespace tarn::host
