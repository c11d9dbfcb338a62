// Stored records made by the collector's own normalization (metric points, spans, log records)
// with their object keys, covering every value shape the records can hold, and a helper that
// writes them as a stored tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/metrics.hpp"
#include "tarn/signals.hpp"
#include "tarn/testing.hpp"

namespace tarn::verify::testing {

namespace common = opentelemetry::proto::common::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;

// Builds OTLP export requests in memory, runs them through the collector's own split, normalize
// and encode functions, and returns the resulting JSON with its object key. Since the tests
// compare against what the collector really writes, a change in its format reaches them without
// stored sample files. The fill and value helpers supply the shared parts, one builder per signal
// assembles the request, and all_records() joins the three. If normalization fails, a builder
// marks the test as failed and returns an empty list. Tests find records by literal text, so names
// and values used here are also search markers in object_test.cpp.
inline constexpr std::string_view kCollector = "node-1";
// 2023-11-14T22:13:20.123456789Z
inline constexpr std::uint64_t kTime = 1'700'000'000'123'456'789ULL;

// The key is a relative path with slashes, and the json is the exact text to store; both are
// needed, because verification compares one with the other.
struct StoredRecord {
  std::string key;
  std::string json;
};

// The entry is appended without looking for an existing key, so a repeated call with the same key
// gives a duplicate. The value is taken by copy and moved in, which lets callers reuse theirs.
inline void add_attribute(KeyValueList& list, const std::string& key, common::AnyValue value) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  *kv->mutable_value() = std::move(value);
}

inline common::AnyValue text_value(const std::string& text) {
  common::AnyValue v;
  v.set_string_value(text);
  return v;
}

inline common::AnyValue double_value(double x) {
  common::AnyValue v;
  v.set_double_value(x);
  return v;
}

inline common::AnyValue int_value(std::int64_t n) {
  common::AnyValue v;
  v.set_int_value(n);
  return v;
}

// One attribute of every value case, nested arrays and maps included, texts that need escapes.
inline void add_every_value_kind(KeyValueList& list) {
  add_attribute(list, "text", text_value("tab\there \"quoted\" back\\slash \x1f ü €"));
  add_attribute(list, "empty-text", text_value(""));
  common::AnyValue flag;
  flag.set_bool_value(true);
  add_attribute(list, "flag", flag);
  // The smallest 64-bit integer has no positive counterpart, which catches code that negates
  // before printing.
  add_attribute(list, "int", int_value(std::numeric_limits<std::int64_t>::min()));
  // A whole number held as a double: it is stored as 1.0, not 1, so that its type shows in the
  // text. The failure detail test refers to this attribute by its key.
  add_attribute(list, "one", double_value(1.0));
  add_attribute(list, "tiny", double_value(5e-324));
  add_attribute(list, "big", double_value(1.5e300));
  // JSON has no number for NaN or the infinities, so these values have to be stored as words in
  // quotes.
  add_attribute(list, "nan", double_value(std::nan("")));
  add_attribute(list, "inf", double_value(-INFINITY));
  common::AnyValue bytes;
  // The length is given because the first byte is NUL; without it the string would end there and
  // be empty.
  bytes.set_bytes_value(std::string("\x00\xab", 2));
  add_attribute(list, "bytes", bytes);
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = text_value("a");
  *array.mutable_array_value()->add_values() = common::AnyValue();  // no case set
  // The entries go in as z before a, out of key order, and the same map is used twice: inside the
  // array and as an attribute of its own.
  common::AnyValue inner_map;
  add_attribute(*inner_map.mutable_kvlist_value()->mutable_values(), "z", int_value(1));
  add_attribute(*inner_map.mutable_kvlist_value()->mutable_values(), "a", double_value(0.1));
  *array.mutable_array_value()->add_values() = inner_map;
  add_attribute(list, "array", array);
  add_attribute(list, "map", inner_map);
  // Here the value message itself is missing, unlike the array element above, which is present
  // with no case chosen.
  list.Add()->set_key("absent");  // no value at all
  add_attribute(list, "", text_value("empty key"));
}

inline void fill_resource(opentelemetry::proto::resource::v1::Resource& resource) {
  add_attribute(*resource.mutable_attributes(), "service.name", text_value("checkout"));
  add_attribute(*resource.mutable_attributes(), "host.name", text_value("web-1"));
  resource.set_dropped_attributes_count(2);
  // The entity names its keys only; both refer to attributes added above, service.name as its
  // identity and host.name as description.
  auto* entity = resource.add_entity_refs();
  entity->set_type("service");
  entity->set_schema_url("https://example.com/schema");
  entity->add_id_keys("service.name");
  entity->add_description_keys("host.name");
}

inline void fill_scope(common::InstrumentationScope& scope) {
  scope.set_name("io.example");
  scope.set_version("1.2.3");
  add_attribute(*scope.mutable_attributes(), "scope.attr", int_value(7));
  scope.set_dropped_attributes_count(1);
}

// Kind 0 is a double without a time, kind 1 an integer with time and span id, and kind 2 has
// neither a value nor a span id. Other numbers would behave like kind 1 without a value.
inline metrics::Exemplar exemplar(int kind) {
  metrics::Exemplar e;
  e.set_time_unix_nano(kind == 0 ? 0 : kTime - 1);
  e.set_trace_id(std::string(16, '\x11'));
  e.set_span_id(kind == 2 ? std::string() : std::string(8, '\x22'));
  if (kind == 0)
    e.set_as_double(2.5);
  else if (kind == 1)
    e.set_as_int(-3);
  add_attribute(*e.mutable_filtered_attributes(), "user", text_value("u1"));
  return e;
}

inline std::vector<StoredRecord> metric_records(std::string_view collector = kCollector) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  fill_resource(*resource_metrics->mutable_resource());
  resource_metrics->set_schema_url("https://opentelemetry.io/schemas/1.21.0");
  // No schema URL is set on this scope, and object_test.cpp relies on the empty text when it swaps
  // the scope's members.
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  fill_scope(*scope_metrics->mutable_scope());

  // Gauge: integer, finite double, NaN, +inf, missing (flags bit 0), value with flags 1.
  auto* gauge = scope_metrics->add_metrics();
  gauge->set_name("queue.depth");
  gauge->set_description("items waiting");
  gauge->set_unit("{item}");
  add_attribute(*gauge->mutable_metadata(), "origin", text_value("sdk"));
  // Each call appends another point to the same gauge at the same time, so the points differ only
  // in what the caller sets afterwards.
  auto gauge_point = [&]() {
    auto* p = gauge->mutable_gauge()->add_data_points();
    p->set_time_unix_nano(kTime);
    return p;
  };
  gauge_point()->set_as_int(-5);
  auto* with_everything = gauge_point();
  // This is the point the tests look up through its 1.0, with the trailing comma in the marker
  // keeping attribute values out of the match.
  with_everything->set_as_double(1.0);
  // The start lies exactly one second, 10^9 nanoseconds, before the point's time.
  with_everything->set_start_time_unix_nano(kTime - 1'000'000'000);
  add_every_value_kind(*with_everything->mutable_attributes());
  for (int kind = 0; kind < 3; ++kind)
    *with_everything->add_exemplars() = exemplar(kind);
  gauge_point()->set_as_double(std::nan(""));
  gauge_point()->set_as_double(INFINITY);
  gauge_point()->set_flags(1);
  // A value together with flag bit 0 is a contradictory input, unlike the point before it, which
  // has the flag and no value.
  auto* flagged = gauge_point();
  flagged->set_as_double(1e16);
  flagged->set_flags(1);

  // Sum, monotonic and cumulative, on another day.
  auto* sum = scope_metrics->add_metrics();
  sum->set_name("requests");
  sum->mutable_sum()->set_is_monotonic(true);
  sum->mutable_sum()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* sum_point = sum->mutable_sum()->add_data_points();
  // Midnight is the first nanosecond of the day, so a date rounded or shifted by even a little
  // would put the key under 2024/03/04.
  sum_point->set_time_unix_nano(1'709'596'800'000'000'000ULL);  // 2024-03-05T00:00:00Z
  sum_point->set_as_int(42);

  // Histograms: bounds and counts, min/max/sum present and absent, no buckets.
  auto* histogram = scope_metrics->add_metrics();
  histogram->set_name("latency");
  histogram->set_unit("ms");
  histogram->mutable_histogram()->set_aggregation_temporality(
      metrics::AGGREGATION_TEMPORALITY_DELTA);
  auto* h1 = histogram->mutable_histogram()->add_data_points();
  h1->set_time_unix_nano(kTime);
  // Three bounds separate four buckets, so four counts follow, and 1 + 2 + 3 + 4 matches the total
  // of 10 set below.
  for (double bound : {0.5, 1.0, 1e21})
    h1->add_explicit_bounds(bound);
  for (std::uint64_t count : {1u, 2u, 3u, 4u})
    h1->add_bucket_counts(count);
  h1->set_count(10);
  h1->set_sum(12.25);
  // Negative zero equals zero in comparisons but has its own sign bit, so it shows whether the
  // sign survives the text form.
  h1->set_min(-0.0);
  h1->set_max(1e-7);
  *h1->add_exemplars() = exemplar(1);
  // Sum, min and max are optional fields and stay unset here, which is different from being set to
  // zero.
  auto* h2 = histogram->mutable_histogram()->add_data_points();
  h2->set_time_unix_nano(kTime);
  h2->set_count(0);

  // Exponential histogram with and without buckets.
  auto* exponential = scope_metrics->add_metrics();
  exponential->set_name("sizes");
  exponential->mutable_exponential_histogram()->set_aggregation_temporality(
      metrics::AGGREGATION_TEMPORALITY_DELTA);
  auto* e1 = exponential->mutable_exponential_histogram()->add_data_points();
  e1->set_time_unix_nano(kTime);
  // The total agrees with the parts: 1 in the zero bucket and 3 + 1 in the positive ones. The
  // negative side has an offset but no counts.
  e1->set_count(5);
  e1->set_scale(-3);
  e1->set_zero_count(1);
  e1->set_zero_threshold(0.001);
  e1->mutable_positive()->set_offset(-2);
  e1->mutable_positive()->add_bucket_counts(3);
  e1->mutable_positive()->add_bucket_counts(1);
  e1->mutable_negative()->set_offset(4);
  e1->set_sum(-8.5);
  auto* e2 = exponential->mutable_exponential_histogram()->add_data_points();
  e2->set_time_unix_nano(kTime);

  // Summary with quantiles.
  auto* summary = scope_metrics->add_metrics();
  summary->set_name("rtt");
  auto* s1 = summary->mutable_summary()->add_data_points();
  s1->set_time_unix_nano(kTime);
  s1->set_count(3);
  s1->set_sum(std::nan(""));
  auto* q = s1->add_quantile_values();
  q->set_quantile(0.99);
  q->set_value(250.0);

  // A second resource without resource or scope objects at all.
  auto* bare = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  bare->set_name("bare");
  auto* bare_point = bare->mutable_gauge()->add_data_points();
  // One nanosecond after the epoch is the smallest time that is not zero, the value OTLP uses for
  // an unknown time.
  bare_point->set_time_unix_nano(1);  // 1970-01-01
  bare_point->set_as_int(0);

  // The points are first split into batches and then normalized, each step able to fail. EXPECT
  // with an early return is used because the fatal macros need a function returning void.
  auto batches = split_metric_batches(request.resource_metrics(), collector, 256, 262144);
  EXPECT_TRUE(batches) << batches.error().text();
  std::vector<StoredRecord> records;
  if (!batches)
    return records;
  auto points = normalize_metric_batches(*batches);
  EXPECT_TRUE(points) << points.error().text();
  if (!points)
    return records;
  // Making a key for a point can fail, unlike for spans and logs below, so the result is checked
  // before it is read. The JSON is already part of the point.
  for (const MetricPoint& point : *points) {
    auto key = metric_object_key(point);
    EXPECT_TRUE(key);
    records.push_back({*key, point.json});
  }
  return records;
}

inline std::vector<StoredRecord> span_records(std::string_view collector = kCollector) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  fill_resource(*resource_spans->mutable_resource());
  auto* scope_spans = resource_spans->add_scope_spans();
  fill_scope(*scope_spans->mutable_scope());
  // Unlike in the metric request, the scope has a schema URL here, so both the empty and the
  // filled form occur among the records.
  scope_spans->set_schema_url("https://example.com/scope");

  trace::Span root;
  root.set_trace_id(
      std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  root.set_span_id(std::string("\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8", 8));
  root.set_name("GET /items");
  root.set_kind(trace::Span::SPAN_KIND_SERVER);
  root.set_start_time_unix_nano(kTime);
  root.set_end_time_unix_nano(kTime + 1'500'000);
  add_every_value_kind(*root.mutable_attributes());
  *scope_spans->add_spans() = root;

  // Copying the root gives the child the same trace id and attributes; what is not overwritten
  // below stays equal to the root's.
  trace::Span child = root;
  child.set_span_id(std::string("\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8", 8));
  child.set_parent_span_id(root.span_id());
  child.set_name("");
  child.set_kind(trace::Span::SPAN_KIND_CLIENT);
  child.set_trace_state("k=v");
  // 0x301 sets bits 0, 8 and 9, so a reader that keeps only the low byte would lose part of it.
  child.set_flags(0x301);
  child.set_dropped_attributes_count(1);
  child.set_dropped_events_count(2);
  child.set_dropped_links_count(3);
  child.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  child.mutable_status()->set_message("boom \"x\"\n");
  // The span starts one millisecond before midnight and ends exactly at it, so start and end lie
  // on different days. The key is filed under the day of the end, 2024/03/05.
  child.set_start_time_unix_nano(1'709'596'799'999'000'000ULL);
  child.set_end_time_unix_nano(1'709'596'800'000'000'000ULL);  // ends on 2024-03-05
  auto* event = child.add_events();
  event->set_name("exception");
  event->set_dropped_attributes_count(4);
  add_attribute(*event->mutable_attributes(), "e", int_value(5));
  auto* link = child.add_links();
  // Three bytes instead of the sixteen of a proper trace id, and no span id at all, test how a
  // link with odd ids is carried over.
  link->set_trace_id(std::string(3, '\xff'));
  link->set_flags(1);
  link->set_trace_state("a=b");
  add_attribute(*link->mutable_attributes(), "l", double_value(0.25));
  *scope_spans->add_spans() = child;

  trace::Span zero_parent = root;
  zero_parent.set_span_id(std::string("\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8", 8));
  // The parent is set but consists of zero bytes, as opposed to the root's parent, which was not
  // set.
  zero_parent.set_parent_span_id(std::string(8, '\0'));
  // Start and end are equal, giving a duration of zero on 1970-01-01. The span goes into a second
  // resource that has no resource or scope details.
  zero_parent.set_start_time_unix_nano(1000);
  zero_parent.set_end_time_unix_nano(1000);
  zero_parent.clear_attributes();
  *request.add_resource_spans()->add_scope_spans()->add_spans() = zero_parent;

  auto spans = normalize_spans(request.resource_spans(), collector);
  EXPECT_TRUE(spans) << spans.error().text();
  std::vector<StoredRecord> records;
  if (!spans)
    return records;
  // Spans are encoded to JSON here, as a separate step after normalization, and the key is derived
  // from the same span.
  for (const SpanRecord& span : *spans)
    records.push_back({span_object_key(span), encode_span(span)});
  return records;
}

inline std::vector<StoredRecord> log_records(std::string_view collector = kCollector) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  fill_resource(*resource_logs->mutable_resource());
  auto* scope_logs = resource_logs->add_scope_logs();
  fill_scope(*scope_logs->mutable_scope());

  // Each record starts with a time and nothing else, so a call whose result is left alone yields
  // the barest log record.
  auto add = [&]() {
    logs::LogRecord* log = scope_logs->add_log_records();
    log->set_time_unix_nano(kTime);
    return log;
  };
  auto* full = add();
  full->set_observed_time_unix_nano(kTime + 5);
  full->set_severity_number(logs::SEVERITY_NUMBER_ERROR);
  full->set_severity_text("ERROR");
  *full->mutable_body() = text_value("disk \"full\"\n\ttry later");
  // Sixteen zero bytes are a set but invalid trace id, here paired with a span id that is valid.
  full->set_trace_id(std::string(16, '\0'));
  full->set_span_id(std::string(8, '\x7f'));
  full->set_flags(1);
  full->set_dropped_attributes_count(3);
  // The tests find this record by the event name; the body does not match, since it has a blank
  // and a quote where the name has a dot.
  full->set_event_name("disk.full");
  add_every_value_kind(*full->mutable_attributes());

  // Bodies of every other kind; one record with only an observed time; one without body.
  std::vector<common::AnyValue> bodies;
  bodies.push_back(int_value(42));
  bodies.push_back(double_value(1.0));
  bodies.push_back(double_value(-INFINITY));
  common::AnyValue bytes;
  bytes.set_bytes_value("\x01\xfe");
  bodies.push_back(bytes);
  common::AnyValue boolean;
  boolean.set_bool_value(false);
  bodies.push_back(boolean);
  // This body is present with no case chosen, whereas the last record added below has no body
  // field at all.
  bodies.push_back(common::AnyValue());
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = text_value("a");
  *array.mutable_array_value()->add_values() = text_value("b");
  bodies.push_back(array);
  common::AnyValue map;
  add_attribute(*map.mutable_kvlist_value()->mutable_values(), "k", text_value("v\"w"));
  bodies.push_back(map);
  for (const common::AnyValue& body : bodies)
    *add()->mutable_body() = body;
  auto* observed_only = add();
  // Clearing the time set by add() leaves the observed time as the only source for a date.
  observed_only->set_time_unix_nano(0);
  observed_only->set_observed_time_unix_nano(kTime);
  // The cast forces a number that the enum does not name; protobuf keeps unknown enum values in
  // proto3 messages, so it reaches normalization.
  observed_only->set_severity_number(static_cast<logs::SeverityNumber>(-1));
  add();

  auto entries = normalize_logs(request.resource_logs(), collector);
  EXPECT_TRUE(entries) << entries.error().text();
  std::vector<StoredRecord> records;
  if (!entries)
    return records;
  for (const LogEntry& entry : *entries)
    records.push_back({log_object_key(entry), encode_log_entry(entry)});
  return records;
}

// The order is metric points, spans, log records, all under the default collector, so a search by
// marker meets the metric points first.
inline std::vector<StoredRecord> all_records() {
  std::vector<StoredRecord> records = metric_records();
  for (auto more : {span_records(), log_records()})
    records.insert(records.end(), more.begin(), more.end());
  return records;
}

// Writes `bytes` at `root`/`key`, creating the directories.
inline void put_object(const std::filesystem::path& root, const std::string& key,
                       const std::string& bytes) {
  // The slashes of the key become folders. The key must not start with a slash, because joining an
  // absolute path would replace the root.
  const std::filesystem::path path = root / key;
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(tarn::testing::write_file(path, bytes)) << key;
}

inline void put_records(const std::filesystem::path& root,
                        const std::vector<StoredRecord>& records) {
  // A failed write ends only that put_object() call, so the remaining records are still written
  // while the test is marked as failed.
  for (const StoredRecord& record : records)
    put_object(root, record.key, record.json);
}

}  // namespace tarn::verify::testing
