// Span records: identifiers, times, kind and status, events and links, the failure order, the
// size bound, the object key and one full golden record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/json_member.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Builds OTLP trace export requests in memory, normalizes them into span records and compares the
// JSON text, object keys and error texts with fixed expectations. Tests start from one valid span,
// alter it and pass it through request_of and normalize; the main failure table uses failure_of,
// which folds success and error into one string. The object key is built from the end date, the
// collector, the trace id and the span id, with no content hash, so a span needs both identifiers
// to be valid.
void add_int(tarn::KeyValueList& list, const std::string& key, std::int64_t n) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(n);
}

// Starts at 2024-03-04 23:59:59 UTC and lasts 500000001 ns, so it ends just under half a second
// before midnight. Parent, kind and status are left unset, which lets other tests check how their
// defaults are written.
trace::Span valid_span() {
  trace::Span span;
  span.set_trace_id(
      std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  span.set_span_id(std::string("\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8", 8));
  span.set_name("GET /items");
  span.set_start_time_unix_nano(1709596799000000000ULL);
  span.set_end_time_unix_nano(1709596799500000001ULL);
  return span;
}

// Puts the spans, in the order given, into one scope of one resource. Tests add attributes or
// further groups to the result.
Request request_of(std::initializer_list<trace::Span> spans) {
  Request request;
  trace::ScopeSpans* scope = request.add_resource_spans()->add_scope_spans();
  for (const trace::Span& span : spans)
    *scope->add_spans() = span;
  return request;
}

tarn::Result<std::vector<tarn::SpanRecord>> normalize(const Request& request,
                                                      std::string_view collector = "c1") {
  return tarn::normalize_spans(request.resource_spans(), collector);
}

// The marker for success lets one table hold rows that must pass beside rows that must fail. The
// error is read only when there are no records.
std::string failure_of(const trace::Span& span) {
  auto records = normalize(request_of({span}));
  return records ? std::string("<success>") : records.error().text();
}

using tarn::testing::member;

TEST(SpanRecordGolden, FullSpan) {
  trace::Span span = valid_span();
  // A parent of eight zero bytes is accepted and comes out as 16 zero digits, not as the empty
  // string of a span without a parent.
  span.set_parent_span_id(std::string(8, '\0'));
  span.set_trace_state("k=v");
  span.set_kind(trace::Span::SPAN_KIND_PRODUCER);
  // 0x301 is 3 * 256 + 1 = 769, the decimal number expected in the record.
  span.set_flags(0x301);
  span.set_dropped_attributes_count(1);
  span.set_dropped_events_count(2);
  span.set_dropped_links_count(3);
  // Added as z, a and expected as a, z, because attributes are written in key order.
  add_int(*span.mutable_attributes(), "z", 1);
  add_int(*span.mutable_attributes(), "a", 2);
  span.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  span.mutable_status()->set_message("boom \"x\"");
  // The event gets no time and is still accepted, with "0" as its timestamp_ns.
  trace::Span::Event* event = span.add_events();
  event->set_name("exception");
  event->set_dropped_attributes_count(4);
  add_int(*event->mutable_attributes(), "e", 5);
  trace::Span::Link* link = span.add_links();
  // Three bytes are too few for a trace id, but a link's identifiers are written as hex just as
  // they come, here ffffff. Its span id is not set and gives an empty string.
  link->set_trace_id(std::string(3, '\xff'));
  link->set_flags(1);
  link->set_trace_state("t");
  Request request = request_of({span});
  // Set on the resource group, so it must show under resource while the scope's schema_url stays
  // empty.
  request.mutable_resource_spans(0)->set_schema_url("https://r");
  request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_scope()->set_name("tracer");

  auto records = normalize(request);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 1u);
  const tarn::SpanRecord& record = (*records)[0];
  // Millisecond times are the nanosecond ones divided by 1000000 with the rest dropped:
  // 1709596799500000001 gives 1709596799500. The absolute nanosecond times are strings, which
  // keeps digits that a JSON reader using doubles would lose above 2^53; the duration is a plain
  // number.
  EXPECT_EQ(tarn::encode_span(record),
            R"({"schema_version":2,"signal":"span","collector_id":"c1",)"
            R"("trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"a1a2a3a4a5a6a7a8",)"
            R"("parent_span_id":"0000000000000000","trace_state":"k=v","name":"GET /items",)"
            R"("kind":"producer","start_ms":1709596799000,"end_ms":1709596799500,)"
            R"("start_ns":"1709596799000000000","end_ns":"1709596799500000001",)"
            R"("duration_ns":500000001,"status":{"code":"error","message":"boom \"x\""},)"
            R"("resource":{"attributes":{},"dropped_attributes_count":0,"entity_refs":[],)"
            R"("schema_url":"https://r"},)"
            R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"tracer",)"
            R"("schema_url":"","version":""},)"
            R"("attributes":{"a":{"type":"integer","value":2},"z":{"type":"integer","value":1}},)"
            R"("events":[{"attributes":{"e":{"type":"integer","value":5}},)"
            R"("dropped_attributes_count":4,"name":"exception","timestamp_ns":"0"}],)"
            R"("links":[{"attributes":{},"dropped_attributes_count":0,"flags":1,"span_id":"",)"
            R"("trace_id":"ffffff","trace_state":"t"}],)"
            R"("flags":769,"dropped_attributes_count":1,"dropped_events_count":2,)"
            R"("dropped_links_count":3})");
  EXPECT_EQ(tarn::span_object_key(record),
            "trace/v2/2024/03/04/c1/0102030405060708090a0b0c0d0e0f10/a1a2a3a4a5a6a7a8.json");
}

TEST(SpanRecords, RootSpanAndMissingStatus) {
  auto records = normalize(request_of({valid_span()}));
  ASSERT_TRUE(records);
  const std::string& json = (*records)[0].json;
  EXPECT_EQ(member(json, "parent_span_id", "trace_state"), R"("")");
  EXPECT_EQ(member(json, "status", "resource"), R"({"code":"unset","message":""})");
  EXPECT_EQ(member(json, "kind", "start_ms"), R"("unspecified")");
}

TEST(SpanRecords, KindAndStatusWords) {
  const char* kinds[] = {"unspecified", "internal", "server", "client", "producer", "consumer"};
  // The loop index is the enum number, so the words must stand in enum order: 4 is producer. The
  // failure table covers the numbers on either side, -1 and 6.
  for (int kind = 0; kind < 6; ++kind) {
    trace::Span span = valid_span();
    span.set_kind(static_cast<trace::Span::SpanKind>(kind));
    EXPECT_EQ(member((*normalize(request_of({span})))[0].json, "kind", "start_ms"),
              std::string("\"") + kinds[kind] + "\"");
  }
  const char* codes[] = {"unset", "ok", "error"};
  for (int code = 0; code < 3; ++code) {
    trace::Span span = valid_span();
    // Code 0 makes a status that is present but unset, and it gives the same text as a span
    // without a status.
    span.mutable_status()->set_code(static_cast<trace::Status::StatusCode>(code));
    EXPECT_EQ(member((*normalize(request_of({span})))[0].json, "status", "resource"),
              std::string(R"({"code":")") + codes[code] + R"(","message":""})");
  }
}

TEST(SpanRecords, TimesAndDuration) {
  trace::Span span = valid_span();
  // Equal start and end times are valid and give a duration of 0. Since 1000 ns is 0 in whole
  // milliseconds, a start_ms of 0 doesn't mean an unset time; the check for zero looks at the
  // nanoseconds.
  span.set_start_time_unix_nano(1000);
  span.set_end_time_unix_nano(1000);
  const std::string json = (*normalize(request_of({span})))[0].json;
  EXPECT_EQ(member(json, "start_ms", "end_ms"), "0");
  EXPECT_EQ(member(json, "end_ms", "start_ns"), "0");
  EXPECT_EQ(member(json, "start_ns", "end_ns"), R"("1000")");
  EXPECT_EQ(member(json, "end_ns", "duration_ns"), R"("1000")");
  EXPECT_EQ(member(json, "duration_ns", "status"), "0");
}

// The order is trace id, span id, parent, times, kind, status, then repeated keys. Rows with two
// faults pin neighbouring steps, because only the earlier message may appear.
TEST(SpanRecords, FailuresInTheOrderTheyAreTested) {
  using Change = std::function<void(trace::Span&)>;
  // Key and value are both repeated, so the row fails on the key alone and not on conflicting
  // values.
  auto duplicate = [](tarn::KeyValueList& list) {
    add_int(list, "d", 1);
    add_int(list, "d", 1);
  };
  const struct {
    Change change;
    const char* expected;
  } cases[] = {
      {[](trace::Span&) {}, "<success>"},
      {[](trace::Span& s) { s.set_trace_id(std::string(15, '\x01')); }, "invalid trace id"},
      {[](trace::Span& s) { s.set_trace_id(std::string(17, '\x01')); }, "invalid trace id"},
      {[](trace::Span& s) { s.set_trace_id(std::string(16, '\0')); }, "invalid trace id"},
      {[](trace::Span& s) {
         // Both identifiers are missing, and the trace id must be the one reported. An empty trace
         // id is refused just like one of the wrong length.
         s.clear_trace_id();
         s.clear_span_id();
       },
       "invalid trace id"},
      {[](trace::Span& s) { s.set_span_id(std::string(8, '\0')); }, "invalid span id"},
      {[](trace::Span& s) { s.set_span_id(std::string(7, '\x01')); }, "invalid span id"},
      {[](trace::Span& s) {
         s.set_span_id("");
         s.set_parent_span_id("1234");
       },
       "invalid span id"},
      {[](trace::Span& s) { s.set_parent_span_id("1234"); }, "invalid parent span id"},
      {[](trace::Span& s) { s.set_parent_span_id(std::string(9, '\x01')); },
       "invalid parent span id"},
      {[](trace::Span& s) { s.set_parent_span_id(std::string(8, '\0')); }, "<success>"},
      {[](trace::Span& s) {
         // The zero start would fail too, so this row shows that the parent is checked before the
         // times.
         s.set_parent_span_id("1234");
         s.set_start_time_unix_nano(0);
       },
       "invalid parent span id"},
      {[](trace::Span& s) { s.set_start_time_unix_nano(0); }, "invalid span time range"},
      {[](trace::Span& s) {
         // The times are equal, so their order is fine; what is refused is the zero start.
         s.set_start_time_unix_nano(0);
         s.set_end_time_unix_nano(0);
       },
       "invalid span time range"},
      {[](trace::Span& s) { s.set_start_time_unix_nano(s.end_time_unix_nano() + 1); },
       "invalid span time range"},
      {[](trace::Span& s) {
         s.set_start_time_unix_nano(0);
         s.set_kind(static_cast<trace::Span::SpanKind>(6));
       },
       "invalid span time range"},
      {[](trace::Span& s) { s.set_kind(static_cast<trace::Span::SpanKind>(6)); },
       "unknown span kind"},
      {[](trace::Span& s) { s.set_kind(static_cast<trace::Span::SpanKind>(-1)); },
       "unknown span kind"},
      {[](trace::Span& s) {
         s.set_kind(static_cast<trace::Span::SpanKind>(-1));
         s.mutable_status()->set_code(static_cast<trace::Status::StatusCode>(3));
       },
       "unknown span kind"},
      {[](trace::Span& s) {
         // 3 is the first number after error, which is 2 and still accepted.
         s.mutable_status()->set_code(static_cast<trace::Status::StatusCode>(3));
       },
       "unknown span status"},
      {[](trace::Span& s) {
         s.mutable_status()->set_code(static_cast<trace::Status::StatusCode>(-1));
       },
       "unknown span status"},
      {[&](trace::Span& s) {
         s.mutable_status()->set_code(static_cast<trace::Status::StatusCode>(3));
         duplicate(*s.mutable_attributes());
       },
       "unknown span status"},
      {[&](trace::Span& s) { duplicate(*s.add_events()->mutable_attributes()); },
       "duplicate OTLP attribute key"},
      {[&](trace::Span& s) { duplicate(*s.add_links()->mutable_attributes()); },
       "duplicate OTLP attribute key"},
      {[&](trace::Span& s) { duplicate(*s.mutable_attributes()); }, "duplicate OTLP attribute key"},
      // Link identifiers are not checked, whatever their length.
      {[](trace::Span& s) {
         // Each call adds a separate link. A one-byte span id and an all-zero trace id pass here,
         // though either would be refused as the span's own.
         s.add_links()->set_span_id("1");
         s.add_links()->set_trace_id(std::string(16, '\0'));
       },
       "<success>"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh span for each row keeps one row's change out of the next.
    trace::Span span = valid_span();
    cases[i].change(span);
    EXPECT_EQ(failure_of(span), cases[i].expected) << "case " << i;
  }
}

TEST(SpanRecords, ResourceAndScopeFailuresComeFirstAndTheCollectorBeforeAll) {
  auto duplicate = [](tarn::KeyValueList& list) {
    add_int(list, "d", 1);
    add_int(list, "d", 1);
  };
  trace::Span bad = valid_span();
  // The span is bad as well, so getting the repeated-key message shows that the resource, and
  // below it the scope, is handled before the spans inside it.
  bad.clear_trace_id();
  Request resource = request_of({bad});
  duplicate(*resource.mutable_resource_spans(0)->mutable_resource()->mutable_attributes());
  EXPECT_EQ(normalize(resource).error().text(), "duplicate OTLP attribute key");
  Request scope = request_of({bad});
  duplicate(*scope.mutable_resource_spans(0)
                 ->mutable_scope_spans(0)
                 ->mutable_scope()
                 ->mutable_attributes());
  EXPECT_EQ(normalize(scope).error().text(), "duplicate OTLP attribute key");
  EXPECT_EQ(normalize(resource, "c 1").error().text(), "invalid collector identity");
  // There is no span to build here, and the empty collector name still fails, so the check doesn't
  // wait for a first record.
  EXPECT_EQ(normalize(Request(), "").error().text(), "invalid collector identity");
}

TEST(SpanRecords, AllOrNothingAndExportOrder) {
  trace::Span second = valid_span();
  second.set_span_id(std::string(8, '\x02'));
  trace::Span invalid = valid_span();
  invalid.set_start_time_unix_nano(0);
  // The valid span in front is not returned either; one failure discards the whole result.
  EXPECT_EQ(normalize(request_of({valid_span(), invalid})).error().text(),
            "invalid span time range");
  EXPECT_TRUE(normalize(Request())->empty());

  // Copying the resource group below turns two spans into four records, 0 and 1 from the original,
  // 2 and 3 from the copy. The new name marks record 2. The copied identifiers are accepted, so
  // repeated spans are not refused.
  Request request = request_of({valid_span(), second});
  *request.add_resource_spans() = request.resource_spans(0);
  request.mutable_resource_spans(1)->mutable_scope_spans(0)->mutable_spans(0)->set_name("third");
  auto records = normalize(request);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[1].span_id, "0202020202020202");
  EXPECT_EQ(member((*records)[2].json, "name", "kind"), R"("third")");
}

TEST(SpanRecords, KeyDateFollowsEndTime) {
  trace::Span span = valid_span();
  // This start lies in 1970, so a key date taken from the start could not match.
  span.set_start_time_unix_nano(1);
  // Exactly midnight UTC on 2024-03-05, which already counts as the new day. The second end time
  // is 1 ns earlier and must fall on 2024-03-04.
  span.set_end_time_unix_nano(1709596800000ULL * 1000000);
  const tarn::SpanRecord at_midnight = (*normalize(request_of({span})))[0];
  EXPECT_EQ(tarn::span_object_key(at_midnight).substr(0, 23), "trace/v2/2024/03/05/c1/");
  span.set_end_time_unix_nano(1709596799999ULL * 1000000 + 999999);
  const tarn::SpanRecord before = (*normalize(request_of({span})))[0];
  EXPECT_EQ(tarn::span_object_key(before).substr(0, 23), "trace/v2/2024/03/04/c1/");
  // Exported twice, the same span maps to the same key and text.
  EXPECT_EQ(tarn::span_object_key((*normalize(request_of({span})))[0]),
            tarn::span_object_key(before));
}

TEST(SpanRecords, SizeBoundIsInclusive) {
  trace::Span span = valid_span();
  const std::size_t base = (*normalize(request_of({span})))[0].json.size();
  // base already counts the ten bytes of the old name, which the new one replaces, so they are
  // added back. Each 'n' takes one byte in the JSON, which brings the record to exactly 262144.
  span.set_name(std::string(262144 - base + span.name().size(), 'n'));
  auto at_limit = normalize(request_of({span}));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ((*at_limit)[0].json.size(), 262144u);
  // One more byte makes 262145, the smallest size that is refused.
  span.mutable_name()->push_back('n');
  EXPECT_EQ(normalize(request_of({span})).error().text(), "span exceeds size limit");
}

}  // namespace
