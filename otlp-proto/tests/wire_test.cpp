// Byte-level checks of OTLP field numbers that every sender relies on, and of the decoder's
// refusal of invalid UTF-8 in text fields.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace resource = opentelemetry::proto::resource::v1;

// Gives two lowercase digits for each byte. The loop variable is unsigned because a signed 0xff
// would shift to a negative index; here it gives digits[15] twice, "ff".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses hex for the parsing test: "0a01ff" becomes the three bytes 0a 01 ff. The bound i + 1 <
// size drops a lone last digit and, unlike size - 1, cannot wrap around on empty text.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Each field starts with a key, (field number << 3) | wire type, so field 4 with a
// length-delimited value is 4 * 8 + 2 = 0x22. Field 16 is the first whose key needs two bytes: 16
// * 8 + 5 = 133, written as the varint 85 01.
TEST(OtlpWire, SpanIdentifiersAndTimes) {
  trace::Span span;
  span.set_trace_id(std::string(16, '\x01'));
  span.set_span_id(std::string(8, '\x02'));
  span.set_parent_span_id(std::string(8, '\x03'));
  // The two set bits fall in different bytes, so the little-endian fixed32 reads 01 01 00 00 and
  // shows the byte order as well as the width.
  span.set_flags(0x101);
  span.set_kind(trace::Span::SPAN_KIND_SERVER);
  span.set_start_time_unix_nano(5);
  span.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  // The expected bytes follow field numbers and not the order of the setters: flags is set before
  // kind but comes last. The first literal is wrapped in std::string because two plain literals
  // joined by + would not compile.
  EXPECT_EQ(hex(span.SerializeAsString()),
            std::string("0a10") + "01010101010101010101010101010101" +  // trace_id: field 1
                "1208" + "0202020202020202" +                           // span_id: field 2
                "2208" + "0303030303030303" +                           // parent_span_id: field 4
                "3002" +                                                // kind: field 6, varint
                "390500000000000000" +  // start_time_unix_nano: field 7, fixed64
                "7a021802" +            // status: field 15, code field 3
                "850101010000");        // flags: field 16, fixed32
}

TEST(OtlpWire, MetricMetadataIsField12AndDataCases) {
  metrics::Metric metric;
  metric.set_name("m");
  metric.add_metadata()->set_key("k");
  metric.mutable_sum()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  // name: 0a 01 'm' | sum: field 7 (3a) { temporality field 2: 10 02 } | metadata: field 12 (62)
  EXPECT_EQ(hex(metric.SerializeAsString()),
            "0a016d"
            "3a021002"
            "6203"
            "0a016b");

  // The data kinds are members of one oneof, where choosing one clears another, so each kind gets
  // its own Metric. Calling the mutable accessor is enough to select it: the empty message is
  // written as its key and a zero length, 4a 00.
  metrics::Metric histogram;
  histogram.mutable_histogram();
  EXPECT_EQ(hex(histogram.SerializeAsString()), "4a00");  // field 9
  metrics::Metric exponential;
  exponential.mutable_exponential_histogram();
  EXPECT_EQ(hex(exponential.SerializeAsString()), "5200");  // field 10
  metrics::Metric summary;
  summary.mutable_summary();
  EXPECT_EQ(hex(summary.SerializeAsString()), "5a00");  // field 11
  metrics::Metric gauge;
  gauge.mutable_gauge();
  EXPECT_EQ(hex(gauge.SerializeAsString()), "2a00");  // field 5
}

TEST(OtlpWire, NumberPointValuesAndExemplar) {
  metrics::NumberDataPoint point;
  point.set_time_unix_nano(1);
  // With sfixed64, -1 is eight ff bytes after the key 31. A varint type would change both the key
  // and the length.
  point.set_as_int(-1);
  point.set_flags(1);
  point.add_attributes()->set_key("a");
  // time: field 3 fixed64 | as_int: field 6 sfixed64 | attributes: field 7 | flags: field 8
  EXPECT_EQ(hex(point.SerializeAsString()),
            "190100000000000000"
            "31ffffffffffffffff"
            "3a030a0161"
            "4001");
  // 0.5 is 3fe0000000000000 as an IEEE double, which appears with its bytes reversed. The
  // one-letter ids keep the expected text short; the serializer does not check id lengths.
  metrics::Exemplar exemplar;
  exemplar.set_as_double(0.5);
  exemplar.set_span_id("s");
  exemplar.set_trace_id("t");
  // as_double: field 3 | span_id: field 4 | trace_id: field 5
  EXPECT_EQ(hex(exemplar.SerializeAsString()),
            "19000000000000e03f"
            "220173"
            "2a0174");
}

TEST(OtlpWire, HistogramOptionalDoublesAndPackedCounts) {
  metrics::HistogramDataPoint point;
  point.add_bucket_counts(1);
  // An element of a repeated field is written even when it is zero, unlike a plain scalar without
  // presence. The packed form is one key, the byte length 08 and then the eight bytes of the
  // value.
  point.add_explicit_bounds(0.0);
  point.set_sum(0.0);  // explicit presence: written although zero
  point.set_min(0.0);
  point.set_max(0.0);
  EXPECT_EQ(hex(point.SerializeAsString()),
            "290000000000000000"    // sum: field 5
            "32080100000000000000"  // bucket_counts: field 6, packed fixed64
            "3a080000000000000000"  // explicit_bounds: field 7, packed double
            "590000000000000000"    // min: field 11
            "610000000000000000");  // max: field 12
  // Zigzag maps -1 to 1 and -2 to 3, so both negatives take one byte. Declared as plain int32,
  // each would take ten bytes, so this catches a wrong integer type as well as a wrong number.
  metrics::ExponentialHistogramDataPoint exponential;
  exponential.set_scale(-1);
  exponential.set_zero_threshold(1.0);
  exponential.mutable_positive()->set_offset(-2);
  exponential.mutable_positive()->add_bucket_counts(3);
  // scale: field 6 zigzag | positive: field 8 {offset zigzag 03, counts packed uint64} |
  // zero_threshold: field 14
  EXPECT_EQ(hex(exponential.SerializeAsString()),
            "3001"
            "4205"
            "0803"
            "120103"
            "71000000000000f03f");
}

// The count in field 2 comes first, as 10 01. The entity reference then has length 0c, 12 bytes,
// for four strings of three bytes each: key, length and one letter.
TEST(OtlpWire, ResourceEntityRefsIsField3) {
  resource::Resource res;
  res.set_dropped_attributes_count(1);
  common::EntityRef* ref = res.add_entity_refs();
  ref->set_schema_url("u");
  ref->set_type("t");
  ref->add_id_keys("i");
  ref->add_description_keys("d");
  EXPECT_EQ(hex(res.SerializeAsString()),
            "1001"
            "1a0c"
            "0a0175"
            "120174"
            "1a0169"
            "220164");
}

// One case for each of the seven value kinds, with fields 1 to 7 in order. Lambdas called in place
// build the values, since a message needs a setter call before it can initialize the table.
TEST(OtlpWire, AnyValueCases) {
  const struct {
    common::AnyValue value;
    const char* bytes;
  } cases[] = {
      {[] {
         common::AnyValue v;
         v.set_string_value("a");
         return v;
       }(),
       "0a0161"},
      {[] {
         common::AnyValue v;
         v.set_bool_value(true);
         return v;
       }(),
       "1001"},
      {[] {
         common::AnyValue v;
         v.set_int_value(1);
         return v;
       }(),
       "1801"},
      {[] {
         common::AnyValue v;
         // A oneof member has presence, so even 0.0 is written: key 21 and eight zero bytes. A
         // receiver can thus tell a zero from a value that was not set.
         v.set_double_value(0.0);
         return v;
       }(),
       "210000000000000000"},
      {[] {
         common::AnyValue v;
         v.mutable_array_value();
         return v;
       }(),
       "2a00"},
      {[] {
         common::AnyValue v;
         v.mutable_kvlist_value();
         return v;
       }(),
       "3200"},
      {[] {
         common::AnyValue v;
         v.set_bytes_value("b");
         return v;
       }(),
       "3a0162"},
  };
  // EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(hex(c.value.SerializeAsString()), c.bytes);
}

// The setters run out of field order on purpose of the check's bytes, which are sorted by number.
// The two times differ, 1 and 2, so swapping fields 1 and 11 would show.
TEST(OtlpWire, LogRecordEventNameIsField12) {
  logs::LogRecord record;
  record.set_time_unix_nano(1);
  record.set_severity_number(logs::SEVERITY_NUMBER_INFO);
  record.set_flags(1);
  record.set_trace_id("t");
  record.set_span_id("s");
  record.set_observed_time_unix_nano(2);
  record.set_event_name("e");
  EXPECT_EQ(hex(record.SerializeAsString()),
            "090100000000000000"  // time: field 1 fixed64
            "1009"                // severity_number: field 2
            "4501000000"          // flags: field 8 fixed32
            "4a0174"              // trace_id: field 9
            "520173"              // span_id: field 10
            "590200000000000000"  // observed_time: field 11 fixed64
            "620165");            // event_name: field 12
}

TEST(OtlpWire, ExportRequestsCarryTheirResourceListsInField1) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest m;
  m.add_resource_metrics()->set_schema_url("s");
  EXPECT_EQ(hex(m.SerializeAsString()), "0a031a0173");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest t;
  // Read from the inside: 1a 01 73 is the schema URL in field 3, 12 03 wraps it as a scope entry
  // in field 2, and 0a 05 wraps that as the resource entry in field 1.
  t.add_resource_spans()->add_scope_spans()->set_schema_url("s");
  EXPECT_EQ(hex(t.SerializeAsString()), "0a0512031a0173");
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest l;
  // The empty log record still takes two bytes, 12 00, so the receiver sees that one record is
  // present.
  l.add_resource_logs()->add_scope_logs()->add_log_records();
  EXPECT_EQ(hex(l.SerializeAsString()), "0a0412021200");
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse response;
  // A response with nothing set has no bytes at all, so an empty body is a valid encoded answer.
  EXPECT_EQ(response.SerializeAsString(), "");
}

TEST(OtlpWire, InvalidUtf8InTextFieldIsRefused) {
  // Silences the protobuf library's own log output for the parse failures provoked below, until
  // the test ends.
  google::protobuf::LogSilencer silence;
  // KeyValue{key: "\xff"} inside a Resource inside ResourceMetrics inside the request.
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  // The inner length 0d claims 13 bytes where only 5 remain, so this input fails on its structure
  // before text matters.
  EXPECT_FALSE(request.ParseFromString(unhex("0a070a0d0a030a01ff")));  // malformed length
  // Here the lengths are right: 07 holds 05, which holds 03, which holds the key 0a 01 ff. Only
  // the byte ff can cause the refusal, and the next line proves it by changing that byte to 61.
  // Reusing the request is fine because ParseFromString clears it first.
  EXPECT_FALSE(request.ParseFromString(unhex("0a070a050a030a01ff")));
  EXPECT_TRUE(request.ParseFromString(unhex("0a070a050a030a0161")));
  // A fatal check, because the next line reads element 0.
  ASSERT_EQ(request.resource_metrics_size(), 1);
  EXPECT_EQ(request.resource_metrics(0).resource().attributes(0).key(), "a");
  // The same byte in a bytes field is accepted.
  trace::Span span;
  EXPECT_TRUE(span.ParseFromString(unhex("0a01ff")));
  EXPECT_FALSE(span.ParseFromString(unhex("2a01ff")));  // name (field 5) is text
}

}  // namespace
