// What the bench tools' OTLP export bodies are built from: the one resource and instrumentation
// scope of a body, attributes, histogram buckets and trace and span identifiers. The tools shape
// their own records (tarn-bench make-bodies: fixed, repeatable bodies; tarn-chaos-client: a run's
// random ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarn::bench {

using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using Attributes = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

void add_attribute(Attributes* list, std::string_view key, std::string_view value);
void add_attribute(Attributes* list, std::string_view key, int64_t value);

// The resource (with its schema URL) and instrumentation scope the records of a body come from.
// Empty texts are left unset.
struct Origin {
  opentelemetry::proto::resource::v1::Resource resource;
  std::string schema_url;
  std::string scope_name;
  std::string scope_version;
};

// Adds one resource of `origin` to the request, with one scope, and returns that scope for the
// records.
opentelemetry::proto::metrics::v1::ScopeMetrics* add_scope(MetricsRequest& request,
                                                           const Origin& origin);
opentelemetry::proto::trace::v1::ScopeSpans* add_scope(TracesRequest& request,
                                                       const Origin& origin);
opentelemetry::proto::logs::v1::ScopeLogs* add_scope(LogsRequest& request, const Origin& origin);

// A histogram point's buckets: the explicit bounds, one count per bucket (one more than the
// bounds) and their total as the point's count.
void set_buckets(opentelemetry::proto::metrics::v1::HistogramDataPoint* point,
                 std::span<const double> bounds, std::span<const uint64_t> counts);

// `bytes` identifier bytes, never all zero (an all-zero trace or span identifier is no
// identifier): derived from (index, item, salt), the same on every call and different for each
// triple; or the next ones of `random`.
std::string derived_identifier(uint64_t index, uint64_t item, uint64_t salt, std::size_t bytes);
std::string random_identifier(std::mt19937_64& random, std::size_t bytes);

}  // namespace tarn::bench
