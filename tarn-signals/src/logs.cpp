// Log records.
#include <cmath>

#include "record_builders.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace tarn {

namespace {

namespace logs = opentelemetry::proto::logs::v1;
namespace common = opentelemetry::proto::common::v1;

// Writes the plain-text rendering of a body, as a JSON string, for a body whose typed value
// object is `typed_json`: the value itself when it is a JSON string (no quotes, no escapes),
// otherwise the value's canonical JSON text.
void append_body_text(std::string& out, const common::AnyValue& body, std::string_view typed_json) {
  // String, bytes and double bodies are rendered from the message itself; the default case cuts
  // its text out of `typed_json`.
  switch (body.value_case()) {
    case common::AnyValue::kStringValue:
      json::append_string(out, body.string_value());
      return;
    // In the typed object this value is already a quoted string, so the cut used by the default
    // case would carry the quotes into the text. Hex digits need no escaping.
    case common::AnyValue::kBytesValue:
      out.push_back('"');
      append_hex(out, body.bytes_value());
      out.push_back('"');
      return;
    case common::AnyValue::kDoubleValue: {
      const std::string text = normalize_double(body.double_value());
      // A finite number such as 2.0 has no quotes yet and must become the string "2.0".
      if (text.front() == '"')  // "NaN", "+Infinity", "-Infinity": already a JSON string
        out += text;
      else
        json::append_string(out, text);
      return;
    }
    default: {
      // {"type":"...","value":<value>} with the value member last.
      static constexpr std::string_view kValue = R"(,"value":)";
      // The first match is the outer member, because only "type" stands before it and nested
      // values come later. For {"type":"integer","value":1}, 28 characters long, the match is at
      // 17 and the value starts at 26; the length 28 - 26 - 1 = 1 leaves out the closing brace and
      // gives "1".
      const std::size_t at = typed_json.find(kValue) + kValue.size();
      json::append_string(out, typed_json.substr(at, typed_json.size() - at - 1));
    }
  }
}

}  // namespace

// Time and identifier lengths are tested before the body is converted, so a log with several
// faults reports them in that order; a repeated attribute key shows up last, while the text is
// being written.
Result<LogEntry> detail::log_entry(const logs::LogRecord& log, std::string_view collector_id,
                                   const std::string& resource_json,
                                   const std::string& scope_json) {
  const std::uint64_t time = log.time_unix_nano();
  const std::uint64_t observed = log.observed_time_unix_nano();
  if (time == 0 && observed == 0)
    return fail("log requires an event or observed timestamp");
  const std::uint64_t effective = time != 0 ? time : observed;
  // An empty identifier is allowed and is written as an empty text; otherwise 16 bytes give 32 hex
  // digits, and 8 bytes give 16 for the span.
  if (!log.trace_id().empty() && log.trace_id().size() != 16)
    return fail("invalid log trace id");
  if (!log.span_id().empty() && log.span_id().size() != 8)
    return fail("invalid log span id");

  // A missing body is stored as null with an empty body_text. A body that is present without a
  // value differs: its body is the empty value object and its body_text is "null".
  std::string body_json = "null";
  if (log.has_body()) {
    Result<std::string> body = normalize_value(log.body());
    if (!body)
      return unexpected(std::move(body).error());
    body_json = std::move(*body);
  }

  LogEntry entry;
  entry.collector_id = collector_id;
  // Nanoseconds are cut down to whole milliseconds, not rounded: 1,999,999 gives 1.
  entry.timestamp_ms = effective / 1000000;
  std::string& out = entry.json;
  // An estimate to avoid regrowth, not a limit. The body counts three times since it can appear
  // twice, with escapes in its body_text copy.
  out.reserve(512 + resource_json.size() + scope_json.size() + 3 * body_json.size() +
              64 * static_cast<std::size_t>(log.attributes_size()) + log.severity_text().size());
  // The record_id's text starts at kRecordIdAt.
  static constexpr std::string_view kRecordHead = record_head(Signal::logs);
  static constexpr std::string_view kRecordIdMember = R"(,"record_id":")";
  // Must equal the length of everything written before the placeholder; if text is added ahead of
  // it, this offset has to change too.
  static constexpr std::size_t kRecordIdAt = kRecordHead.size() + kRecordIdMember.size();
  out += kRecordHead;
  out += kRecordIdMember;
  out.append(64, '0');  // the record_id, filled in below
  out += R"(","collector_id":)";
  json::append_string(out, collector_id);
  out += R"(,"timestamp_ms":)";
  json::append_uint(out, entry.timestamp_ms);
  out += R"(,"timestamp_ns":)";
  // Both source times are stored as received, so a zero event time stays visible even though
  // timestamp_ms then comes from the observed time.
  json::append_decimal_text(out, time);
  out += R"(,"observed_timestamp_ns":)";
  json::append_decimal_text(out, observed);
  out += R"(,"severity_number":)";
  // Goes through the plain number, so a severity outside the named enum values is kept as it came.
  json::append_int(out, static_cast<std::int32_t>(log.severity_number()));
  out += R"(,"severity_text":)";
  json::append_string(out, log.severity_text());
  out += R"(,"body_text":)";
  if (log.has_body())
    append_body_text(out, log.body(), body_json);
  else
    out += R"("")";
  out += R"(,"body":)";
  out += body_json;
  out += R"(,"trace_id":")";
  append_hex(out, log.trace_id());
  out += R"(","span_id":")";
  append_hex(out, log.span_id());
  out += R"(","flags":)";
  json::append_uint(out, log.flags());
  out += R"(,"resource":)";
  out += resource_json;
  out += R"(,"scope":)";
  out += scope_json;
  out += R"(,"attributes":)";
  if (Result<void> attributes = append_attributes(out, log.attributes()); !attributes)
    return unexpected(std::move(attributes).error());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, log.dropped_attributes_count());
  out += R"(,"event_name":)";
  json::append_string(out, log.event_name());
  out.push_back('}');

  // The length is final already (the identifier takes the 64 reserved bytes); an oversized
  // record is refused before it is hashed.
  if (out.size() > kMaxRecordBytes)
    return fail("log record exceeds size limit");
  // `out` refers to entry.json, so this replaces the entry's own text. The record_id is then read
  // back from that text, which keeps the field and the stored JSON in agreement.
  out = assign_reserved_record_id(std::move(out), kRecordIdAt);
  entry.record_id = out.substr(kRecordIdAt, 64);
  return entry;
}

std::string encode_log_entry(const LogEntry& entry) {
  return entry.json;
}

std::string encode_log_entry(LogEntry&& entry) {
  // Leaves the entry's other fields intact, but its json no longer holds the record, so any
  // further use of that text has to come first.
  return std::move(entry.json);
}

std::string log_object_key(const LogEntry& entry) {
  // Uses the effective time, so a log that arrives late is filed under the date of its event and
  // not of its arrival.
  return record_object_key(record_kind(Signal::logs).key_prefix, entry.timestamp_ms,
                           entry.collector_id, {entry.record_id});
}

}  // namespace tarn
