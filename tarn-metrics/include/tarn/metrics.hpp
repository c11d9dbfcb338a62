// Metric normalization: metric exports cut into size-bounded batches, and batches turned into
// stored metric-point records with their series identity, content-derived record_id and object
// key.
//
// Order of use for one export request (or one host observation):
//   split_metric_batches -> normalize_metric_batches -> for each point: encode_metric_point,
//   metric_object_key.
// Every operation is pure and all-or-nothing: the complete output or the first failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "tarn/error.hpp"
#include "tarn/record_conventions.hpp"

namespace tarn {

namespace otlp_metrics = opentelemetry::proto::metrics::v1;

// ---------------------------------------------------------------------------------------------
// Metric batches

// A batch's run that is all the data points of its metric.
inline constexpr std::size_t kWholeRun = static_cast<std::size_t>(-1);

// One metric of one resource and scope, restricted to a run of its data points. It is the unit
// that split_metric_batches cuts and normalize_metric_batches converts (the "metric context").
struct MetricBatch {
  // The decoded resource, shared by the batches of one ResourceMetrics; null when absent.
  std::shared_ptr<const opentelemetry::proto::resource::v1::Resource> resource;
  std::string resource_schema_url;
  // The decoded instrumentation scope, shared by the batches of one ScopeMetrics; null when
  // absent.
  std::shared_ptr<const opentelemetry::proto::common::v1::InstrumentationScope> scope;
  std::string scope_schema_url;
  // The metric whose data points [run_first, run_first + run_size) are this batch's run, all of
  // them when run_size is kWholeRun. From split_metric_batches: a copy whose data points are
  // only the run; every other field of the metric and of its data case is kept, and the batches
  // of one split share the storage of their copies (one protobuf arena), which this pointer
  // keeps alive. From split_metric_batches_in_place: the request's own metric, kept alive with
  // the request. Null reads as a metric without data, unless `encoded_metric` holds it.
  std::shared_ptr<const otlp_metrics::Metric> metric;
  std::size_t run_first = 0;
  std::size_t run_size = kWholeRun;
  // The metric restricted to the run in its protobuf encoding (its points are the run, from the
  // first), kept instead of the decoded one once compact_metric_batches has run (`metric` is then
  // null); the batch's conversion decodes it.
  std::string encoded_metric;
  std::string collector_id;
  std::string service_name;    // "service.name" of the resource when it is a string, else ""
  std::string host_name;       // "host.name" likewise
  std::uint64_t start_ms = 0;  // smallest point time of the run, in whole milliseconds
  std::uint64_t end_ms = 0;    // largest point time of the run, in whole milliseconds
};

// Cuts the metrics of one export into batches of at most `max_batch_points` points whose batch
// text is at most `max_batch_bytes` long, in request order. Failures, in the order tested:
// "invalid collector identity", "invalid batch bounds" (points outside 1..256, bytes outside
// 1024..262144), then per metric "invalid metric name" (0 or more than 512 bytes) and
// "metric has no data"; "single metric point exceeds batch byte bound".
Result<std::vector<MetricBatch>> split_metric_batches(
    const google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>& resource_metrics,
    std::string_view collector_id, std::uint64_t max_batch_points, std::uint64_t max_batch_bytes);

// The same batches, with the same failures, made without copying the request: each batch refers
// to the request's own resource, scope and metric messages and keeps `owner` (whatever holds the
// request, such as its arena) alive for as long as it refers to them. The batches and their
// points are exactly those of split_metric_batches; only the memory differs.
Result<std::vector<MetricBatch>> split_metric_batches_in_place(
    const google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>& resource_metrics,
    std::string_view collector_id, std::uint64_t max_batch_points, std::uint64_t max_batch_bytes,
    std::shared_ptr<const void> owner);

// The canonical JSON text of a batch (base64 protobuf of resource, scope and metric). It is only
// ever measured; split_metric_batches computes the same length without building it.
std::string encode_metric_batch(const MetricBatch& batch);

// The data points of a batch.
std::size_t point_count(const MetricBatch& batch);

// Keeps every batch's metric, restricted to its run, in its protobuf encoding only: about a
// quarter of the memory of the decoded copy, which is freed (with the split's arena or the
// request, once no batch holds it). Conversion then decodes one batch at a time. For requests too
// large to stay decoded while they are written.
void compact_metric_batches(std::vector<MetricBatch>& batches);

// ---------------------------------------------------------------------------------------------
// Metric points

// One stored metric-point record.
struct MetricPoint {
  std::string collector_id;
  std::string record_id;  // 64 hexadecimal characters
  std::string series_id;  // 64 hexadecimal characters
  std::uint64_t timestamp_ms = 0;
  // The record's canonical JSON, as built by build_metric_point (record_id in place).
  std::string json;
};

// The objects of one metric context, built once and shared by all of its points.
struct MetricContextObjects {
  std::string collector_id;
  std::string metric_json;    // the metric description object
  std::string resource_json;  // the resource object
  std::string scope_json;     // the scope object
  // The series identity after its "attributes" member: ,"collector":...,"unit":...}
  std::string series_rest;
};

// Checks the collector identity, kind and temporality of a batch and builds its objects.
// Failures: "invalid collector identity", "metric has no data", "invalid aggregation
// temporality" (anything but 0, 1, 2), "duplicate OTLP attribute key".
Result<MetricContextObjects> normalize_metric_context(const MetricBatch& batch);

// The point value object of a gauge or sum point.
// Failure: "metric observation has no value" (no value and flags bit 0 clear).
Result<std::string> number_point_value(const otlp_metrics::NumberDataPoint& point);
// Failure: "histogram bounds/counts mismatch" (counts neither bounds + 1 nor both zero).
Result<std::string> histogram_point_value(const otlp_metrics::HistogramDataPoint& point);
std::string exponential_histogram_point_value(
    const otlp_metrics::ExponentialHistogramDataPoint& point);
std::string summary_point_value(const otlp_metrics::SummaryDataPoint& point);

// Builds and identifies one point record. Failures, in order: "metric point requires a
// timestamp", "duplicate OTLP attribute key" (point or exemplar attributes), "metric point
// exceeds stored object byte limit".
Result<MetricPoint> build_metric_point(
    const MetricContextObjects& context, std::uint64_t time_unix_nano,
    std::uint64_t start_time_unix_nano, const KeyValueList& attributes, std::uint32_t flags,
    std::string_view value_json,
    const google::protobuf::RepeatedPtrField<otlp_metrics::Exemplar>& exemplars);

// Every point of every batch, batches in order and points in order; or the first failure.
Result<std::vector<MetricPoint>> normalize_metric_batches(const std::vector<MetricBatch>& batches);

// The same as long as the record texts take at most `max_total_bytes` together; nothing (an
// empty optional) as soon as they would take more, so that a caller can go on another way
// without having held more than that. A failure met before the budget ran out is the first one
// of the request, as normalize_metric_batches would give it.
Result<std::optional<std::vector<MetricPoint>>> normalize_metric_batches_within(
    const std::vector<MetricBatch>& batches, std::size_t max_total_bytes);

// The failure normalize_metric_batches would end with, or success when it would succeed, found
// without identifying (hashing) or keeping any point: the first pass over a request that must be
// refused before any of it is written.
Result<void> check_metric_batches(const std::vector<MetricBatch>& batches);

// The record's canonical JSON. Failure: "metric point exceeds stored object byte limit" above
// 262,144 bytes. The overload for a point that is no longer needed takes its text over.
Result<std::string> encode_metric_point(const MetricPoint& point);
Result<std::string> encode_metric_point(MetricPoint&& point);

// "metrics/v3/YYYY/MM/DD/<collector_id>/<record_id>.json", the date being the UTC date of
// timestamp_ms. Failure: "invalid collector identity".
Result<std::string> metric_object_key(const MetricPoint& point);

}  // namespace tarn
