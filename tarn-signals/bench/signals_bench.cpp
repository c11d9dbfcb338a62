// Normalization throughput of trace and log exports. Part of tarn-normalize-bench (see the top
// of tarn-metrics/bench/normalize_bench.cpp for the command):
//
//   cmake --build build -j2 --target tarn-normalize-bench &&
//   build/bench/tarn-normalize-bench
//
// and on its own:
//   cmake --build build -j2 --target tarn-signals-bench && build/tarn-signals/tarn-signals-bench
//
// BM_TraceExportPipeline: 256 spans with events and links through normalize_spans, encode_span
// and span_object_key. BM_TraceWalkKeepingNothing: the same export judged as an oversized one
// is, by walk_spans with a visitor that keeps no record. BM_LogExportPipeline: 256 log records
// (string and map bodies) through normalize_logs, encode_log_entry and log_object_key;
// `ratio_to_hash_only` is the SHA-256 time of the bytes that must be hashed (the records with an
// empty record_id) over the pipeline time, both the best thread CPU time of one export.
// BM_LogHashOnly hashes those bytes alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
using TraceRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

// Reads the calling thread's CPU clock, so time in which the thread is not running is left out.
// One reading means nothing alone; callers subtract two taken on the same thread.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Appends without looking for an existing key. Keys must differ within one list, because
// normalization refuses an export with a repeated attribute key.
void add_text(tarn::KeyValueList& list, const std::string& key, const std::string& text) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(text);
}

void describe_resource(opentelemetry::proto::resource::v1::Resource* resource) {
  auto* attributes = resource->mutable_attributes();
  add_text(*attributes, "service.name", "checkout");
  add_text(*attributes, "service.version", "2.14.1");
  add_text(*attributes, "service.namespace", "shop");
  add_text(*attributes, "host.name", "web-07.eu-west.example.net");
  add_text(*attributes, "host.arch", "amd64");
  add_text(*attributes, "os.type", "linux");
  add_text(*attributes, "deployment.environment", "production");
  add_text(*attributes, "telemetry.sdk.language", "go");
}

// Builds a repeatable identifier: byte i is the low eight bits of seed * 31 + i * 7 + 1, so seed 0
// gives 1, 8, 15 and so on. Neighbouring bytes differ by 7, so an identifier of 8 or 16 bytes is
// never all zero, which span_record would refuse. Seeds 256 apart give the same bytes.
std::string id_bytes(int seed, int length) {
  std::string bytes(length, '\0');
  for (int i = 0; i < length; ++i)
    bytes[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return bytes;
}

// The static is built on the first call and shared by both trace benchmarks, so they measure the
// same export. The returned reference stays valid for later calls.
const TraceRequest& trace_request() {
  static const TraceRequest request = [] {
    TraceRequest r;
    auto* group = r.add_resource_spans();
    describe_resource(group->mutable_resource());
    auto* scope = group->add_scope_spans();
    scope->mutable_scope()->set_name("go.opentelemetry.io/contrib/instrumentation/net/http");
    for (int i = 0; i < 256; ++i) {
      trace::Span* span = scope->add_spans();
      // Eight consecutive spans share a trace: spans 0 to 7 use seed 0 and spans 248 to 255 use
      // seed 31, which makes 32 traces.
      span->set_trace_id(id_bytes(i / 8, 16));
      span->set_span_id(id_bytes(i, 8));
      // The first span of each trace keeps an empty parent and every other names the span before
      // it, so a trace is a chain of eight. Span 9, for example, has span 8 as its parent, while
      // span 8 has none.
      if (i % 8 != 0)
        span->set_parent_span_id(id_bytes(i - 1, 8));
      span->set_name("GET /api/v1/items/{id}");
      span->set_kind(trace::Span::SPAN_KIND_SERVER);
      // Spans start 1 ms apart and last 250,000 ns. Span 3 starts at 1700000000003000000 and ends
      // at 1700000000003250000, which satisfies the check that start is non-zero and not after
      // end.
      span->set_start_time_unix_nano(1700000000000000000ULL + i * 1000000ULL);
      span->set_end_time_unix_nano(1700000000000000000ULL + i * 1000000ULL + 250000);
      add_text(*span->mutable_attributes(), "http.method", "GET");
      add_text(*span->mutable_attributes(), "http.route", "/api/v1/items/{id}");
      add_text(*span->mutable_attributes(), "http.status_code", "200");
      add_text(*span->mutable_attributes(), "net.peer.ip", "10.0.3.17");
      add_text(*span->mutable_attributes(), "user_agent.original", "curl/8.4.0");
      for (int e = 0; e < 2; ++e) {
        auto* event = span->add_events();
        event->set_name(e == 0 ? "cache.miss" : "db.query");
        // The two events fall 0 and 1,000 ns after the span's start, inside its 250,000 ns.
        event->set_time_unix_nano(1700000000000000000ULL + i * 1000000ULL + 1000 * e);
        add_text(*event->mutable_attributes(), "detail", "items:" + std::to_string(i));
      }
      auto* link = span->add_links();
      link->set_trace_id(id_bytes(i + 1000, 16));
      link->set_span_id(id_bytes(i + 2000, 8));
      add_text(*link->mutable_attributes(), "link.kind", "follows_from");
      span->mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
    }
    return r;
  }();
  return request;
}

// Built once like the trace export, and shared by the pipeline benchmark and the texts for the
// hash-only measurement, so their times can be compared.
const LogsRequest& logs_request() {
  static const LogsRequest request = [] {
    LogsRequest r;
    auto* group = r.add_resource_logs();
    describe_resource(group->mutable_resource());
    auto* scope = group->add_scope_logs();
    scope->mutable_scope()->set_name("app.logger");
    for (int i = 0; i < 256; ++i) {
      logs::LogRecord* log = scope->add_log_records();
      log->set_time_unix_nano(1700000000000000000ULL + i * 1000000ULL);
      // Both times are set, so the event time is the effective one; the observed time, 5,000 ns
      // later, is only written into the record.
      log->set_observed_time_unix_nano(1700000000000000000ULL + i * 1000000ULL + 5000);
      log->set_severity_number(logs::SEVERITY_NUMBER_INFO);
      log->set_severity_text("INFO");
      // Even records carry a string body and odd ones a map, 128 of each, so that both the direct
      // string branch and the default branch of append_body_text are exercised.
      if (i % 2 == 0) {
        // The quotes around the user name make the JSON writer escape characters in this body.
        log->mutable_body()->set_string_value("request completed: GET /api/v1/items/" +
                                              std::to_string(i) +
                                              " status=200 duration_ms=12.5 user=\"alice\"");
      } else {
        // Asking for the mutable map selects it as the body's value kind. Its keys must be
        // distinct too, since a repeated key in a body fails the export.
        auto* body = log->mutable_body()->mutable_kvlist_value()->mutable_values();
        add_text(*body, "message", "payment authorised");
        add_text(*body, "order_id", "ord-" + std::to_string(100000 + i));
        add_text(*body, "currency", "EUR");
        common::KeyValue* amount = body->Add();
        amount->set_key("amount");
        amount->mutable_value()->set_double_value(42.5 + i);
      }
      log->set_trace_id(id_bytes(i, 16));
      log->set_span_id(id_bytes(i, 8));
      add_text(*log->mutable_attributes(), "logger", "payments.service");
      add_text(*log->mutable_attributes(), "thread", "worker-" + std::to_string(i % 4));
      add_text(*log->mutable_attributes(), "code.function", "authorise");
    }
    return r;
  }();
  return request;
}

// One iteration takes the whole export from protobuf to JSON text and object keys. Dereferencing
// the result relies on the fixture passing every check of span_record.
void BM_TraceExportPipeline(benchmark::State& state) {
  std::size_t spans = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto records = tarn::normalize_spans(trace_request().resource_spans(), "node-1");
    for (const tarn::SpanRecord& record : *records) {
      const std::string json = tarn::encode_span(record);
      const std::string key = tarn::span_object_key(record);
      bytes += json.size();
      // Keeps the key observable, so that the optimizer cannot drop the work of building it.
      benchmark::DoNotOptimize(key.data());
    }
    spans += records->size();
  }
  // The count covers all iterations; the rate flag makes the library divide it by the measured
  // time.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
  state.counters["json_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
// An iteration is a full export, so the reported microseconds are for 256 spans, not for one.
BENCHMARK(BM_TraceExportPipeline)->Unit(benchmark::kMicrosecond);

void BM_TraceWalkKeepingNothing(benchmark::State& state) {
  std::size_t spans = 0;
  for (auto _ : state) {
    // The visitor takes each record by value and lets it go on return, so records do not pile up
    // as they do in normalize_spans. Encoding and object keys are not part of this measurement.
    const tarn::Result<void> walked =
        tarn::walk_spans(trace_request().resource_spans(), "node-1",
                         [&spans](tarn::SpanRecord) -> tarn::Result<void> {
                           ++spans;
                           return tarn::ok();
                         });
    benchmark::DoNotOptimize(walked.has_value());
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TraceWalkKeepingNothing)->Unit(benchmark::kMicrosecond);

// The log record texts with an empty record_id: the bytes that must be hashed.
const std::vector<std::string>& hashed_log_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const auto entries = tarn::normalize_logs(logs_request().resource_logs(), "node-1");
    for (const tarn::LogEntry& entry : *entries) {
      std::string text = entry.json;
      // The member record_id comes right after the record head, so the first match is the
      // identifier itself. Removing its 64 digits leaves an empty string there, and each text is
      // 64 bytes shorter than the stored JSON.
      text.erase(text.find(entry.record_id), 64);
      out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

// Hashes all texts in 50 rounds and keeps the fastest, which filters out disturbed rounds. The
// result is cached, so repeated runs of the pipeline benchmark use the same reference time.
double log_hash_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int round = 0; round < 50; ++round) {
      // The clock starts before hashed_log_texts is called, so the first round may also pay for
      // building the texts. Taking the minimum keeps that one-time cost out of the result.
      const double start = cpu_seconds();
      for (const std::string& text : hashed_log_texts())
        benchmark::DoNotOptimize(tarn::content_hash(text));
      best = std::min(best, cpu_seconds() - start);
    }
    return best;
  }();
  return seconds;
}

void BM_LogExportPipeline(benchmark::State& state) {
  // Fetched before the loop so that the hash rounds stay outside the timed iterations. This also
  // builds the log export in advance.
  const double hash_seconds = log_hash_seconds();
  std::size_t records = 0;
  std::size_t bytes = 0;
  double best = 1e9;
  for (auto _ : state) {
    // Each iteration is timed separately to find the fastest export, to match the best-round
    // figure it is compared with.
    const double start = cpu_seconds();
    auto entries = tarn::normalize_logs(logs_request().resource_logs(), "node-1");
    for (const tarn::LogEntry& entry : *entries) {
      const std::string json = tarn::encode_log_entry(entry);
      const std::string key = tarn::log_object_key(entry);
      bytes += json.size();
      benchmark::DoNotOptimize(key.data());
    }
    records += entries->size();
    // Read while the entries are still alive, so freeing them is not counted in the best time.
    best = std::min(best, cpu_seconds() - start);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["json_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  // If hashing takes 0.3 ms and the best export 0.5 ms, the ratio is 0.6: hashing accounts for 60
  // percent of the pipeline. A higher value means less overhead around the hash.
  state.counters["ratio_to_hash_only"] = hash_seconds / best;
}
BENCHMARK(BM_LogExportPipeline)->Unit(benchmark::kMicrosecond);

// Covers the same texts as log_hash_seconds, but under the library's own timing, and reports
// throughput in bytes instead of a best time.
void BM_LogHashOnly(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : hashed_log_texts()) {
      benchmark::DoNotOptimize(tarn::content_hash(text));
      bytes += text.size();
    }
  }
  state.counters["hashed_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogHashOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
