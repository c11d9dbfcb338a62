// Normalization throughput of a realistic metrics export, against SHA-256 alone over the bytes
// the pipeline must hash (series identity texts and record texts).
//
//   cmake --build build -j2 --target tarn-metrics-bench && build/tarn-metrics/tarn-metrics-bench
//
// The full normalization benchmark, with trace and log exports as well:
//   cmake --build build -j2 --target tarn-normalize-bench &&
//   build/bench/tarn-normalize-bench
//
// BM_MetricExportPipeline runs split_metric_batches, normalize_metric_batches,
// encode_metric_point and metric_object_key over one export of 1,000 points (two gauges and two
// histograms of 250 points, a resource of 8 attributes, 5 attributes per point) and reports
// points/s and JSON bytes/s; `ratio_to_hash_only` is (hash-only time) / (pipeline time), both
// the best thread CPU time of one export.
// BM_MetricHashOnly hashes the same bytes and nothing else.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/metrics.hpp"

namespace {

// CPU time of this thread: the machine is shared, so wall time says little.
double thread_seconds() {
  // This clock counts only the calling thread, so work handed to another thread would not appear
  // in the result.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace common = opentelemetry::proto::common::v1;
namespace otlp = opentelemetry::proto::metrics::v1;
using Request = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

void add_text(tarn::KeyValueList& list, const std::string& key, const std::string& text) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(text);
}

// A template because gauge and histogram points are unrelated protobuf types that share these
// setters.
template <class Point>
void describe_point(Point* point, int i) {
  point->set_time_unix_nano(1700000000000000000ULL + i * 15000000000ULL);
  point->set_start_time_unix_nano(1699990000000000000ULL);
  // The attributes repeat with periods 20, 2, 5 and 8, so a metric's 250 points carry only 40
  // different attribute sets: point 40 has the same attributes as point 0, with a later time.
  add_text(*point->mutable_attributes(), "http.route", "/api/v1/items/" + std::to_string(i % 20));
  add_text(*point->mutable_attributes(), "http.method", i % 2 ? "GET" : "POST");
  add_text(*point->mutable_attributes(), "http.status_code", std::to_string(200 + i % 5));
  add_text(*point->mutable_attributes(), "net.host.name", "api.internal.example");
  // The one attribute with an integer value, so normalization meets more than strings.
  common::KeyValue* kv = point->mutable_attributes()->Add();
  kv->set_key("worker");
  kv->mutable_value()->set_int_value(i % 8);
}

const Request& export_request() {
  // Built once, on the first call, and then shared. Every benchmark and hashed_texts therefore
  // work on the same export, which the ratio depends on.
  static const Request request = [] {
    Request r;
    otlp::ResourceMetrics* group = r.add_resource_metrics();
    group->set_schema_url("https://opentelemetry.io/schemas/1.24.0");
    auto* attributes = group->mutable_resource()->mutable_attributes();
    add_text(*attributes, "service.name", "checkout");
    add_text(*attributes, "service.version", "2.14.1");
    add_text(*attributes, "service.namespace", "shop");
    add_text(*attributes, "host.name", "web-07.eu-west.example.net");
    add_text(*attributes, "host.arch", "amd64");
    add_text(*attributes, "os.type", "linux");
    add_text(*attributes, "deployment.environment", "production");
    add_text(*attributes, "telemetry.sdk.language", "go");
    otlp::ScopeMetrics* scope = group->add_scope_metrics();
    scope->mutable_scope()->set_name("go.opentelemetry.io/contrib/instrumentation/net/http");
    scope->mutable_scope()->set_version("0.49.0");
    // Each round adds one gauge and one histogram of 250 points each: 1,000 points after two
    // rounds.
    for (int m = 0; m < 2; ++m) {
      otlp::Metric* gauge = scope->add_metrics();
      gauge->set_name(m == 0 ? "http.server.active_requests" : "process.memory.usage");
      gauge->set_unit(m == 0 ? "{request}" : "By");
      gauge->set_description("Current value");
      for (int i = 0; i < 250; ++i) {
        otlp::NumberDataPoint* point = gauge->mutable_gauge()->add_data_points();
        describe_point(point, i);
        // The values always have a fraction: 0.1, 1.35, 2.6 and so on.
        point->set_as_double(i * 1.25 + 0.1);
      }
      otlp::Metric* histogram = scope->add_metrics();
      histogram->set_name(m == 0 ? "http.server.duration" : "http.server.request.size");
      histogram->set_unit(m == 0 ? "ms" : "By");
      histogram->set_description("Measures the duration of inbound HTTP requests");
      histogram->mutable_histogram()->set_aggregation_temporality(
          otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
      for (int i = 0; i < 250; ++i) {
        otlp::HistogramDataPoint* point = histogram->mutable_histogram()->add_data_points();
        describe_point(point, i);
        const double bounds[] = {0, 5, 10, 25, 50, 75, 100, 250, 500, 1000};
        for (double bound : bounds)
          point->add_explicit_bounds(bound);
        std::uint64_t count = 0;
        // Runs to 10 inclusive: ten bounds separate eleven buckets, and OTLP wants one count more
        // than there are bounds.
        for (int b = 0; b <= 10; ++b) {
          point->add_bucket_counts(b * 3 + i % 7);
          count += b * 3 + i % 7;
        }
        // The total must equal the sum of the buckets. For point 0 that is 3 * (0 + ... + 10) =
        // 165, and the sum below becomes 6187.5.
        point->set_count(count);
        point->set_sum(count * 37.5);
        point->set_min(0.2);
        point->set_max(912.75);
      }
    }
    return r;
  }();
  return request;
}

// The texts the pipeline hashes: each point's series identity and its record with an empty id.
const std::vector<std::string>& hashed_texts() {
  // Holds the series identities first and the record texts after them. Everything is prepared
  // here, so that timing the hashes covers no normalization.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    // The arguments must stay the same as in BM_MetricExportPipeline, or the two sides of the
    // ratio would hash different bytes.
    auto batches =
        tarn::split_metric_batches(export_request().resource_metrics(), "node-1", 256, 262144);
    for (const tarn::MetricBatch& batch : *batches) {
      const tarn::MetricContextObjects context = *tarn::normalize_metric_context(batch);
      // A generic lambda, because the two lists hold different point types. Each identity is the
      // point's own normalized attributes followed by `series_rest`, which is worked out once per
      // batch.
      auto add_series = [&](const auto& points) {
        for (const auto& point : points)
          out.push_back(R"({"attributes":)" + *tarn::normalize_attributes(point.attributes()) +
                        context.series_rest);
      };
      // The sample has only gauges and histograms, so whatever is not a gauge is read as a
      // histogram. Another metric type in export_request needs its own branch here.
      if (batch.metric->has_gauge())
        add_series(batch.metric->gauge().data_points());
      else
        add_series(batch.metric->histogram().data_points());
    }
    const auto points = tarn::normalize_metric_batches(*batches);
    for (const tarn::MetricPoint& point : *points) {
      // Works on a copy, since the points are const.
      std::string record = point.json;
      // Cuts out the 64 digits of the identifier at their first occurrence, leaving the empty
      // quotes that were there when the record was hashed.
      record.erase(record.find(point.record_id), 64);
      out.push_back(std::move(record));
    }
    return out;
  }();
  return texts;
}

// Measured once and kept. The smallest of 20 rounds is the one least disturbed by other load; 1e9
// seconds is just a start that any real round beats.
double hash_only_seconds() {
  static const double seconds = [] {
    const auto& texts = hashed_texts();
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
      const double start = thread_seconds();
      for (const std::string& text : texts)
        benchmark::DoNotOptimize(tarn::content_hash(text));
      best = std::min(best, thread_seconds() - start);
    }
    return best;
  }();
  return seconds;
}

void BM_MetricExportPipeline(benchmark::State& state) {
  const Request& request = export_request();
  // Fetched before the loop, so neither the hash rounds nor the building of their texts count
  // toward the pipeline.
  const double hash_seconds = hash_only_seconds();
  std::size_t points = 0;
  std::size_t bytes = 0;
  double best = 1e9;
  for (auto _ : state) {
    // Each iteration is also timed by hand, because the ratio needs the best single export, while
    // the library reports figures over all iterations.
    const double start = thread_seconds();
    auto batches = tarn::split_metric_batches(request.resource_metrics(), "node-1", 256, 262144);
    auto records = tarn::normalize_metric_batches(*batches);
    for (const tarn::MetricPoint& point : *records) {
      tarn::Result<std::string> json = tarn::encode_metric_point(point);
      tarn::Result<std::string> key = tarn::metric_object_key(point);
      // Adds up over all iterations, as `points` does; the rate counters below divide these totals
      // by the run's time.
      bytes += json->size();
      benchmark::DoNotOptimize(key->data());
    }
    points += records->size();
    best = std::min(best, thread_seconds() - start);
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  state.counters["json_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  // Hashing of 2 ms against a pipeline of 4 ms gives 0.5. The nearer to 1, the less time goes to
  // anything besides hashing.
  state.counters["ratio_to_hash_only"] = hash_seconds / best;
}
BENCHMARK(BM_MetricExportPipeline)->Unit(benchmark::kMillisecond);

// The two halves of the pipeline on their own.
void BM_MetricSplitOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto batches =
        tarn::split_metric_batches(export_request().resource_metrics(), "node-1", 256, 262144);
    // Makes the result count as used, so the split cannot be optimized away.
    benchmark::DoNotOptimize(batches->data());
  }
}
BENCHMARK(BM_MetricSplitOnly)->Unit(benchmark::kMillisecond);

void BM_MetricNormalizeOnly(benchmark::State& state) {
  // The split happens once, outside the loop, so only normalization is timed; every iteration
  // reads the same const batches.
  const auto batches =
      tarn::split_metric_batches(export_request().resource_metrics(), "node-1", 256, 262144);
  for (auto _ : state) {
    auto records = tarn::normalize_metric_batches(*batches);
    benchmark::DoNotOptimize(records->data());
  }
}
BENCHMARK(BM_MetricNormalizeOnly)->Unit(benchmark::kMillisecond);

void BM_MetricHashOnly(benchmark::State& state) {
  // Fetching the texts before the loop keeps their preparation out of the timing.
  const auto& texts = hashed_texts();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      benchmark::DoNotOptimize(tarn::content_hash(text));
      // Counts input bytes, not digests, so the rate is hashing throughput.
      bytes += text.size();
    }
  }
  state.counters["hashed_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricHashOnly)->Unit(benchmark::kMillisecond);

}  // namespace
