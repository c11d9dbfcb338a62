// Log records: effective time, identifiers, every body kind with its body text, record identity,
// failures, the size bound, the object key and one full golden record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tarn/json_member.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
using Request = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

// Builds OTLP log export requests in memory, turns them into log records and compares the
// resulting JSON text, identifiers, object keys and error texts with fixed expectations. Tests
// start from a log, change the fields under test, wrap it with request_of and pass it through
// normalize, or through only_entry when a single success is expected. Single values are picked out
// of the JSON by naming the wanted member and the one after it, so those checks also rely on the
// order of members in the record. The tests share no mutable state and can run in any order.
void add_text(tarn::KeyValueList& list, const std::string& key, const std::string& text) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(text);
}

// In whole milliseconds the event time is 1700000000123, the last 456789 ns being cut off, and it
// falls on 2023-11-14 UTC. The body is optional: other tests clear it and still get a record.
logs::LogRecord valid_log() {
  logs::LogRecord log;
  log.set_time_unix_nano(1700000000123456789ULL);
  log.mutable_body()->set_string_value("hello");
  return log;
}

// Copies the records, in the order given, into one scope of one resource. Tests that need resource
// or scope data add it to the returned request.
Request request_of(std::initializer_list<logs::LogRecord> records) {
  Request request;
  logs::ScopeLogs* scope = request.add_resource_logs()->add_scope_logs();
  for (const logs::LogRecord& record : records)
    *scope->add_log_records() = record;
  return request;
}

tarn::Result<std::vector<tarn::LogEntry>> normalize(const Request& request,
                                                    std::string_view collector = "c1") {
  return tarn::normalize_logs(request.resource_logs(), collector);
}

// The checks are EXPECT because ASSERT returns without a value and can't be used in a function
// that returns one. The error text is read only when the first check fails.
tarn::LogEntry only_entry(const logs::LogRecord& log) {
  auto entries = normalize(request_of({log}));
  EXPECT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(entries->size(), 1u);
  return entries->at(0);
}

using tarn::testing::member;

TEST(LogEntryGolden, FullRecord) {
  logs::LogRecord log;
  log.set_time_unix_nano(1709596800000000001ULL);
  log.set_observed_time_unix_nano(1709596800000000002ULL);
  log.set_severity_number(logs::SEVERITY_NUMBER_WARN);
  log.set_severity_text("WARN");
  // The keys go in as msg, dev and are expected back as dev, msg, because maps are written in key
  // order. The quotes around low are escaped once in body and again in body_text, which is a JSON
  // string holding JSON text.
  auto* body = log.mutable_body()->mutable_kvlist_value()->mutable_values();
  add_text(*body, "msg", "disk \"low\"");
  add_text(*body, "dev", "sda");
  log.set_trace_id(std::string(16, '\x11'));
  log.set_span_id(std::string(8, '\x22'));
  log.set_flags(1);
  add_text(*log.mutable_attributes(), "k", "v");
  log.set_dropped_attributes_count(2);
  log.set_event_name("disk.alert");
  Request request = request_of({log});
  add_text(*request.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(),
           "service.name", "agent");
  // This URL belongs to the scope group, so it must appear under scope while the resource's own
  // schema_url stays empty.
  request.mutable_resource_logs(0)->mutable_scope_logs(0)->set_schema_url("https://s");

  const tarn::LogEntry entry = (*normalize(request))[0];
  // This is the text that gets hashed: the complete record with record_id left empty, since the id
  // can't cover itself. A change to a member's name, order or formatting therefore changes the id
  // as well.
  const std::string without_id =
      R"({"schema_version":2,"signal":"log","record_id":"","collector_id":"c1",)"
      R"("timestamp_ms":1709596800000,"timestamp_ns":"1709596800000000001",)"
      R"("observed_timestamp_ns":"1709596800000000002","severity_number":13,)"
      R"("severity_text":"WARN",)"
      R"("body_text":"{\"dev\":{\"type\":\"string\",\"value\":\"sda\"},)"
      R"(\"msg\":{\"type\":\"string\",\"value\":\"disk \\\"low\\\"\"}}",)"
      R"("body":{"type":"map","value":{"dev":{"type":"string","value":"sda"},)"
      R"("msg":{"type":"string","value":"disk \"low\""}}},)"
      R"("trace_id":"11111111111111111111111111111111","span_id":"2222222222222222",)"
      R"("flags":1,)"
      R"("resource":{"attributes":{"service.name":{"type":"string","value":"agent"}},)"
      R"("dropped_attributes_count":0,"entity_refs":[],"schema_url":""},)"
      R"("scope":{"attributes":{},"dropped_attributes_count":0,"name":"",)"
      R"("schema_url":"https://s","version":""},)"
      R"("attributes":{"k":{"type":"string","value":"v"}},"dropped_attributes_count":2,)"
      R"("event_name":"disk.alert"})";
  EXPECT_EQ(entry.record_id, tarn::content_hash(without_id));
  std::string expected = without_id;
  // record_id is the first empty string followed by a comma, so the search lands on it, and adding
  // 1 puts the hash between its two quotes.
  expected.insert(expected.find(R"("",)") + 1, entry.record_id);
  EXPECT_EQ(tarn::encode_log_entry(entry), expected);
  // The event time is 1 ns past midnight UTC on 2024-03-05, which gives the date in the key.
  EXPECT_EQ(tarn::log_object_key(entry), "logs/v2/2024/03/05/c1/" + entry.record_id + ".json");
}

TEST(LogEntries, EffectiveTime) {
  logs::LogRecord observed_only = valid_log();
  // With a zero event time, timestamp_ms and the key date come from the observed time, yet
  // timestamp_ns still reports the event time as "0".
  observed_only.set_time_unix_nano(0);
  observed_only.set_observed_time_unix_nano(1700000000123456789ULL);
  const tarn::LogEntry entry = only_entry(observed_only);
  EXPECT_EQ(entry.timestamp_ms, 1700000000123u);
  EXPECT_EQ(member(entry.json, "timestamp_ms", "timestamp_ns"), "1700000000123");
  EXPECT_EQ(member(entry.json, "timestamp_ns", "observed_timestamp_ns"), R"("0")");
  EXPECT_EQ(member(entry.json, "observed_timestamp_ns", "severity_number"),
            R"("1700000000123456789")");
  EXPECT_EQ(tarn::log_object_key(entry).substr(0, 22), "logs/v2/2023/11/14/c1/");

  logs::LogRecord both = valid_log();
  // This is three days after the epoch, or 259200000 ms, so picking the earlier of the two times
  // would show up here. The event time is expected to win.
  both.set_observed_time_unix_nano(86400000000000ULL * 3);
  EXPECT_EQ(only_entry(both).timestamp_ms, 1700000000123u);
  EXPECT_EQ(member(only_entry(valid_log()).json, "observed_timestamp_ns", "severity_number"),
            R"("0")");
}

// body keeps the type beside the value, while body_text is the bare value as a string: integer 42
// gives "42", and arrays and maps give their JSON text. NaN and the infinities have no JSON number
// form, so body holds them as strings too.
TEST(LogEntries, BodyAndBodyText) {
  auto with_body = [](std::function<void(common::AnyValue&)> set) {
    logs::LogRecord log = valid_log();
    // After this, mutable_body creates a body that is present but has no kind. A setter that does
    // nothing leaves it so, giving type empty and the text "null", whereas a log without a body
    // gives null and an empty text.
    log.clear_body();
    set(*log.mutable_body());
    return log;
  };
  logs::LogRecord no_body = valid_log();
  no_body.clear_body();
  const struct {
    logs::LogRecord log;
    std::string body;
    std::string body_text;  // as written in the record
  } cases[] = {
      {no_body, "null", R"("")"},
      {with_body([](auto& v) { v.set_string_value(""); }), R"({"type":"string","value":""})",
       R"("")"},
      {with_body([](auto& v) { v.set_string_value("a\"b\n"); }),
       R"({"type":"string","value":"a\"b\n"})", R"("a\"b\n")"},
      {with_body([](auto& v) { v.set_int_value(42); }), R"({"type":"integer","value":42})",
       R"("42")"},
      {with_body([](auto& v) { v.set_double_value(1); }), R"({"type":"double","value":1.0})",
       R"("1.0")"},
      {with_body([](auto& v) { v.set_double_value(std::nan("")); }),
       R"({"type":"double","value":"NaN"})", R"("NaN")"},
      {with_body([](auto& v) { v.set_double_value(-HUGE_VAL); }),
       R"({"type":"double","value":"-Infinity"})", R"("-Infinity")"},
      {with_body([](auto& v) { v.set_bool_value(false); }), R"({"type":"boolean","value":false})",
       R"("false")"},
      {with_body([](auto& v) { v.set_bytes_value(std::string("\x00\xab", 2)); }),
       R"({"encoding":"hex","type":"bytes","value":"00ab"})", R"("00ab")"},
      {with_body([](auto&) {}), R"({"type":"empty","value":null})", R"("null")"},
      {with_body([](auto& v) {
         v.mutable_array_value()->add_values()->set_string_value("a");
         v.mutable_array_value()->add_values()->set_string_value("b");
       }),
       R"({"type":"array","value":[{"type":"string","value":"a"},{"type":"string","value":"b"}]})",
       R"("[{\"type\":\"string\",\"value\":\"a\"},{\"type\":\"string\",\"value\":\"b\"}]")"},
      {with_body([](auto& v) { v.mutable_kvlist_value(); }), R"({"type":"map","value":{}})",
       R"("{}")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const tarn::LogEntry entry = only_entry(cases[i].log);
    EXPECT_EQ(member(entry.json, "body", "trace_id"), cases[i].body) << "case " << i;
    EXPECT_EQ(member(entry.json, "body_text", "body"), cases[i].body_text) << "case " << i;
  }
}

TEST(LogEntries, IdentifiersAndSeverity) {
  logs::LogRecord zero_ids = valid_log();
  // Zero bytes are accepted in a log's identifiers as long as the length is right, and they come
  // out as 32 and 16 zero digits.
  zero_ids.set_trace_id(std::string(16, '\0'));
  zero_ids.set_span_id(std::string(8, '\0'));
  // Proto3 enums are open, so a request can carry a number that has no name. Both -1 here and 30
  // below are written unchanged.
  zero_ids.set_severity_number(static_cast<logs::SeverityNumber>(-1));
  const std::string json = only_entry(zero_ids).json;
  EXPECT_EQ(member(json, "trace_id", "span_id"), "\"" + std::string(32, '0') + "\"");
  EXPECT_EQ(member(json, "span_id", "flags"), "\"" + std::string(16, '0') + "\"");
  EXPECT_EQ(member(json, "severity_number", "severity_text"), "-1");

  logs::LogRecord plain = valid_log();
  plain.set_severity_number(static_cast<logs::SeverityNumber>(30));
  const std::string plain_json = only_entry(plain).json;
  // An identifier that was not set gives an empty string, which keeps it distinct from one made of
  // zero bytes.
  EXPECT_EQ(member(plain_json, "trace_id", "span_id"), R"("")");
  EXPECT_EQ(member(plain_json, "span_id", "flags"), R"("")");
  EXPECT_EQ(member(plain_json, "severity_number", "severity_text"), "30");
  EXPECT_TRUE(plain_json.ends_with(R"(,"event_name":""})"));
}

// The order is time, trace id, span id, then repeated keys. Rows that break two rules at once pin
// it, because the message must be that of the earlier check.
TEST(LogEntries, FailuresInTheOrderTheyAreTested) {
  using Change = std::function<void(logs::LogRecord&)>;
  // The two pairs agree in value as well as key, so a repeated key is refused even when nothing
  // conflicts.
  auto duplicate = [](tarn::KeyValueList& list) {
    add_text(list, "d", "1");
    add_text(list, "d", "1");
  };
  const struct {
    // std::function lets plain lambdas and those that capture duplicate share one table; a
    // function pointer can't hold the capturing ones.
    Change change;
    const char* expected;
  } cases[] = {
      {[](logs::LogRecord&) {}, "<success>"},
      {[](logs::LogRecord& l) { l.set_time_unix_nano(0); },
       "log requires an event or observed timestamp"},
      {[](logs::LogRecord& l) {
         l.set_time_unix_nano(0);
         l.set_trace_id("x");
       },
       "log requires an event or observed timestamp"},
      {[](logs::LogRecord& l) { l.set_trace_id(std::string(15, '\x01')); }, "invalid log trace id"},
      {[](logs::LogRecord& l) {
         l.set_trace_id(std::string(17, '\x01'));
         l.set_span_id("1");
       },
       "invalid log trace id"},
      {[](logs::LogRecord& l) { l.set_span_id(std::string(7, '\x01')); }, "invalid log span id"},
      {[&](logs::LogRecord& l) {
         l.set_span_id(std::string(9, '\x01'));
         duplicate(*l.mutable_body()->mutable_kvlist_value()->mutable_values());
       },
       "invalid log span id"},
      {[&](logs::LogRecord& l) {
         // Keys inside a map body follow the same rule as attributes and give the same text, so
         // the message doesn't tell where the repeat was.
         duplicate(*l.mutable_body()->mutable_kvlist_value()->mutable_values());
       },
       "duplicate OTLP attribute key"},
      {[&](logs::LogRecord& l) { duplicate(*l.mutable_attributes()); },
       "duplicate OTLP attribute key"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    logs::LogRecord log = valid_log();
    cases[i].change(log);
    auto entries = normalize(request_of({log}));
    EXPECT_EQ(entries ? std::string("<success>") : entries.error().text(), cases[i].expected)
        << "case " << i;
  }

  Request resource = request_of({valid_log()});
  duplicate(*resource.mutable_resource_logs(0)->mutable_resource()->mutable_attributes());
  EXPECT_EQ(normalize(resource).error().text(), "duplicate OTLP attribute key");
  // The resource still has its repeated key, so this message shows that the collector is checked
  // first.
  EXPECT_EQ(normalize(resource, "c/1").error().text(), "invalid collector identity");
}

TEST(LogEntries, SecondInvalidRecordYieldsNothing) {
  logs::LogRecord invalid = valid_log();
  invalid.set_time_unix_nano(0);
  // One bad record fails the whole request, even though the record before it is valid. A request
  // without records succeeds with an empty list.
  auto entries = normalize(request_of({valid_log(), invalid}));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text(), "log requires an event or observed timestamp");
  EXPECT_TRUE(normalize(Request())->empty());
}

TEST(LogEntries, RecordIdentity) {
  const tarn::LogEntry first = only_entry(valid_log());
  const tarn::LogEntry again = only_entry(valid_log());
  EXPECT_EQ(first.record_id, again.record_id);
  EXPECT_EQ(tarn::log_object_key(first), tarn::log_object_key(again));
  // find locates the id whatever its length, so comparing 64 characters from there also proves
  // that it is exactly 64 long.
  EXPECT_EQ(first.json.substr(first.json.find(first.record_id), 64), first.record_id);

  logs::LogRecord flagged = valid_log();
  flagged.set_flags(1);
  const tarn::LogEntry changed = only_entry(flagged);
  EXPECT_NE(changed.record_id, first.record_id);
  EXPECT_NE(tarn::log_object_key(changed), tarn::log_object_key(first));
  logs::LogRecord other_scope = valid_log();
  Request request = request_of({other_scope});
  // The log is unchanged and only its scope differs. That is enough for a new id, because the
  // hashed text includes the scope.
  request.mutable_resource_logs(0)->mutable_scope_logs(0)->set_schema_url("s");
  EXPECT_NE((*normalize(request))[0].record_id, first.record_id);
}

TEST(LogEntries, SizeBoundIsInclusive) {
  logs::LogRecord log = valid_log();
  log.clear_body();
  // base is the size of the whole record with an empty severity_text, its 64-character id
  // included. Each 's' adds one byte and needs no escaping, so 262144 - base of them reach the
  // limit exactly.
  const std::size_t base = only_entry(log).json.size();
  log.set_severity_text(std::string(262144 - base, 's'));
  const tarn::LogEntry at_limit = only_entry(log);
  EXPECT_EQ(at_limit.json.size(), 262144u);
  EXPECT_EQ(
      at_limit.record_id,
      tarn::content_hash(
          std::string(at_limit.json).replace(at_limit.json.find(at_limit.record_id), 64, "")));
  // The record would now take 262145 bytes, one more than allowed.
  log.mutable_severity_text()->push_back('s');
  EXPECT_EQ(normalize(request_of({log})).error().text(), "log record exceeds size limit");
}

}  // namespace
