// What the opt-in body forms cost: decoding and normalizing exports of 100 spans, log records or
// metric points sent as plain protobuf, gzip-compressed protobuf and OTLP/JSON. Each iteration
// decodes the body into the export message and builds every stored object (text and key), as
// the handlers do before the store is called; the ratios to the protobuf form are the figures to
// watch (a goal of at most 1.1 for gzip and 1.5 for JSON, for the whole collector).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <google/protobuf/arena.h>

#include <string>

#include "../tests/compression.hpp"
#include "../tests/otlp_json_form.hpp"
#include "../tests/otlp_json_reference.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/metrics.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/signals.hpp"

namespace {

using namespace tarn;
using receiver::BodyEncoding;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
namespace otlp_common = opentelemetry::proto::common::v1;

// The heap is neither trimmed nor handed back between iterations, so that no form pays for the
// page faults of another's layout of the heap (glibc trims its top past 128 KiB by default).
const bool kHeapKept = [] {
  // The lambda runs while the globals are initialized, before main, so both settings hold before
  // the first benchmark allocates. 256 << 20 is 256 MiB: free memory at the top of the heap goes
  // back to the system only beyond that.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Blocks under 32 MiB come from the heap rather than from a mapping of their own, which would be
  // unmapped on free and fault its pages in again in the next iteration.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}();

constexpr int kRecords = 100;
// Nanoseconds since the epoch. The value is odd and far above 2^53, so a double cannot hold it
// exactly; a JSON reader has to parse it as an integer.
constexpr std::uint64_t kTime = 1'700'000'000'123'456'789ull;
// Bounds the decoded size of the gzip form only. If kRecords grows, the serialized message must
// still fit in these 4,194,304 bytes, or decode returns null.
constexpr std::uint64_t kLimit = 4 * 1024 * 1024;

// Appends without looking for an existing key, so a repeated key would give two entries. The new
// element belongs to the repeated field.
void attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* attributes,
               const std::string& key, const std::string& value) {
  auto* kv = attributes->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

void resource(opentelemetry::proto::resource::v1::Resource* r) {
  attribute(r->mutable_attributes(), "service.name", "checkout");
  attribute(r->mutable_attributes(), "service.version", "1.4.2");
  attribute(r->mutable_attributes(), "host.name", "node-17.example.net");
  attribute(r->mutable_attributes(), "telemetry.sdk.language", "nodejs");
}

// Builds a repeatable binary identifier: byte i is (seed * 131 + i * 29 + 7) modulo 256, so seed 0
// starts 7, 36, 65. Seeds 256 apart give the same bytes, so identifiers meant to differ need seeds
// that differ modulo 256; the 100 consecutive seeds used here do.
std::string id(int seed, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed * 131 + static_cast<int>(i) * 29 + 7);
  return bytes;
}

// Spans as an SDK sends them: identifiers, times, a few attributes and an event each.
TracesRequest traces() {
  TracesRequest request;
  auto* rs = request.add_resource_spans();
  resource(rs->mutable_resource());
  auto* scope = rs->add_scope_spans();
  scope->mutable_scope()->set_name("@opentelemetry/instrumentation-http");
  for (int i = 0; i < kRecords; ++i) {
    auto* span = scope->add_spans();
    // Integer division puts ten spans in each trace: spans 0 to 9 use seed 0, spans 10 to 19 seed
    // 1, which makes ten traces in all.
    span->set_trace_id(id(i / 10, 16));
    span->set_span_id(id(i + 1000, 8));
    // Seed i + 999 is the span identifier seed of the span before, so span 5 (seed 1005) names
    // span 4 (seed 1004) as its parent. Span 0 also carries a parent, seed 999, which no span in
    // the request has, so every span encodes this field.
    span->set_parent_span_id(id(i + 999, 8));
    span->set_name("GET /api/items/{id}");
    span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    span->set_start_time_unix_nano(kTime + static_cast<std::uint64_t>(i) * 1000);
    // Each span lasts 734 microseconds and starts one microsecond after the one before, so the
    // spans overlap.
    span->set_end_time_unix_nano(kTime + static_cast<std::uint64_t>(i) * 1000 + 734'000);
    attribute(span->mutable_attributes(), "http.request.method", "GET");
    attribute(span->mutable_attributes(), "url.path", "/api/items/" + std::to_string(i));
    attribute(span->mutable_attributes(), "server.address", "shop.example.net");
    // Set by hand because attribute() writes only string values; this one exercises the integer
    // case.
    auto* status = span->add_attributes();
    status->set_key("http.response.status_code");
    status->mutable_value()->set_int_value(200);
    auto* event = span->add_events();
    event->set_name("cache.miss");
    event->set_time_unix_nano(kTime + static_cast<std::uint64_t>(i) * 1000 + 100);
  }
  return request;
}

LogsRequest logs() {
  LogsRequest request;
  auto* rl = request.add_resource_logs();
  resource(rl->mutable_resource());
  auto* scope = rl->add_scope_logs();
  scope->mutable_scope()->set_name("app");
  for (int i = 0; i < kRecords; ++i) {
    auto* record = scope->add_log_records();
    record->set_time_unix_nano(kTime + static_cast<std::uint64_t>(i));
    record->set_observed_time_unix_nano(kTime + static_cast<std::uint64_t>(i) + 50);
    record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    record->set_severity_text("INFO");
    record->mutable_body()->set_string_value("order " + std::to_string(i) +
                                             " accepted for customer 4711 after 3 retries");
    record->set_trace_id(id(i / 10, 16));
    record->set_span_id(id(i, 8));
    attribute(record->mutable_attributes(), "code.function", "acceptOrder");
  }
  return request;
}

// Puts all the records in one histogram metric as data points, rather than in 100 metrics, so the
// name and unit are sent once.
MetricsRequest metrics() {
  MetricsRequest request;
  auto* rm = request.add_resource_metrics();
  resource(rm->mutable_resource());
  auto* scope = rm->add_scope_metrics();
  auto* metric = scope->add_metrics();
  metric->set_name("http.server.request.duration");
  metric->set_unit("s");
  auto* histogram = metric->mutable_histogram();
  histogram->set_aggregation_temporality(
      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  for (int i = 0; i < kRecords; ++i) {
    auto* point = histogram->add_data_points();
    // The points share this start, 60 seconds before kTime, and the same end; only the sum and the
    // route differ between them.
    point->set_start_time_unix_nano(kTime - 60'000'000'000ull);
    point->set_time_unix_nano(kTime);
    // Must equal the total of the bucket counts below, where a single bucket holds all 10.
    point->set_count(10);
    point->set_sum(1.25 * i);
    for (double bound : {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0})
      point->add_explicit_bounds(bound);
    // Eight bounds make nine buckets, the last for values above 1.0. Bucket 3 covers values above
    // 0.025 up to 0.05.
    for (int b = 0; b < 9; ++b)
      point->add_bucket_counts(b == 3 ? 10 : 0);
    attribute(point->mutable_attributes(), "http.route", "/api/items/" + std::to_string(i));
  }
  return request;
}

// The values are the benchmark arguments: the BM_ functions cast state.range(0) to Form, so the
// order must match the DenseRange(0, 2) registrations.
enum Form { kProtobuf, kGzip, kJson };

template <class Message>
std::string body(const Message& message, Form form) {
  switch (form) {
    case kProtobuf:
      return message.SerializeAsString();
    case kGzip:
      return testing::gzip(message.SerializeAsString());
    case kJson:
      break;
  }
  return testing::otlp_json(message);
}

// Decodes `bytes` in `form` into an arena message, as the handlers do.
template <class Message>
Message* decode(google::protobuf::Arena& arena, const std::string& bytes, Form form,
                Signal signal) {
  // The arena owns the message, so the pointer is valid only while the caller's arena lives and
  // must not be deleted.
  auto* message = google::protobuf::Arena::CreateMessage<Message>(&arena);
  bool parsed = false;
  switch (form) {
    case kProtobuf:
      parsed = message->ParseFromString(bytes);
      break;
    case kGzip: {
      // The outcome is tested before parsing, since the bytes hold the body only when it is
      // decoded. The decompressed buffer is freed at the end of this case, inside the timed work.
      receiver::DecodedBody decoded = receiver::decode_body(BodyEncoding::gzip, bytes, kLimit);
      parsed = decoded.outcome == receiver::DecodeOutcome::decoded &&
               message->ParseFromString(decoded.bytes);
      break;
    }
    case kJson:
      // parse_otlp_json takes its body by value, so a copy of the text is part of the JSON form's
      // time.
      parsed = receiver::parse_otlp_json(signal, bytes, *message);
      break;
  }
  return parsed ? message : nullptr;
}

void BM_Traces(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  // Built once before the loop, so making and compressing the body is not timed.
  const std::string bytes = body(traces(), form);
  for (auto _ : state) {
    // A fresh arena for each iteration, so its allocation and release are timed and no iteration
    // reuses the message of the last.
    google::protobuf::Arena arena;
    auto* request = decode<TracesRequest>(arena, bytes, form, Signal::traces);
    auto records = normalize_spans(request->resource_spans(), "node-1");
    for (const SpanRecord& record : *records) {
      // The results are otherwise unused; DoNotOptimize keeps the compiler from dropping the work
      // that makes them.
      benchmark::DoNotOptimize(encode_span(record));
      benchmark::DoNotOptimize(span_object_key(record));
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes.size());
}

void BM_Logs(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  const std::string bytes = body(logs(), form);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* request = decode<LogsRequest>(arena, bytes, form, Signal::logs);
    auto records = normalize_logs(request->resource_logs(), "node-1");
    for (const LogEntry& record : *records) {
      benchmark::DoNotOptimize(encode_log_entry(record));
      benchmark::DoNotOptimize(log_object_key(record));
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes.size());
}

void BM_Metrics(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  const std::string bytes = body(metrics(), form);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* request = decode<MetricsRequest>(arena, bytes, form, Signal::metrics);
    // Metrics take a step more than spans and logs: the export is split into batches first, and
    // the points are then normalized from those.
    auto batches = split_metric_batches(request->resource_metrics(), "node-1", 256, 262144);
    auto points = normalize_metric_batches(*batches);
    for (const MetricPoint& point : *points) {
      benchmark::DoNotOptimize(encode_metric_point(point));
      benchmark::DoNotOptimize(metric_object_key(point));
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes.size());
}

// Decoding alone, of the same 100 spans: protobuf, the OTLP/JSON reader, and the collector's
// earlier OTLP/JSON reader (the identifiers rewritten, then protobuf's JSON parser).
void BM_TracesDecodeOnly(benchmark::State& state) {
  const std::string protobuf = body(traces(), kProtobuf);
  const std::string json = body(traces(), kJson);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<TracesRequest>(&arena);
    // The argument is not a Form here: 1 selects the OTLP/JSON reader, not gzip.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(message->ParseFromString(protobuf));
        break;
      case 1:
        benchmark::DoNotOptimize(receiver::parse_otlp_json(Signal::traces, json, *message));
        break;
      default:
        benchmark::DoNotOptimize(
            testing::reference_parse_otlp_json(Signal::traces, json, *message));
    }
  }
}

// 0: protobuf, 1: gzip, 2: JSON.
BENCHMARK(BM_Traces)->DenseRange(0, 2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Logs)->DenseRange(0, 2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Metrics)->DenseRange(0, 2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
// 0: protobuf, 1: the OTLP/JSON reader, 2: the earlier OTLP/JSON reader.
BENCHMARK(BM_TracesDecodeOnly)
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
