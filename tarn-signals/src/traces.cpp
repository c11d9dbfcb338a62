// Span records.
#include <algorithm>

#include "record_builders.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace tarn {

namespace {

namespace trace = opentelemetry::proto::trace::v1;

// Indexed by the numeric span kind, so the order must follow the enum values 0 to 5: kind 2 gives
// "server". span_record refuses a kind above 5 before it indexes here.
constexpr const char* kKindWords[] = {"unspecified", "internal", "server",
                                      "client",      "producer", "consumer"};
constexpr const char* kStatusWords[] = {"unset", "ok", "error"};

// Also true for an empty string, so callers check the length first.
bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Event objects, then link objects; false on a repeated attribute key.
bool append_events(std::string& out, const trace::Span& span) {
  // Starts with a comma, so a member must already stand before it in `out`. On false, `out` is
  // left cut off in the middle of an object and must be thrown away, as span_record does.
  out += R"(,"events":[)";
  bool first = true;
  for (const trace::Span::Event& event : span.events()) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"attributes":)";
    if (!append_attributes(out, event.attributes()))
      return false;
    out += R"(,"dropped_attributes_count":)";
    json::append_uint(out, event.dropped_attributes_count());
    out += R"(,"name":)";
    json::append_string(out, event.name());
    out += R"(,"timestamp_ns":)";
    json::append_decimal_text(out, event.time_unix_nano());
    out.push_back('}');
  }
  out += R"(],"links":[)";
  // Links form an array of their own, so the first one again takes no comma.
  first = true;
  for (const trace::Span::Link& link : span.links()) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"attributes":)";
    if (!append_attributes(out, link.attributes()))
      return false;
    out += R"(,"dropped_attributes_count":)";
    json::append_uint(out, link.dropped_attributes_count());
    out += R"(,"flags":)";
    json::append_uint(out, link.flags());
    out += R"(,"span_id":")";
    append_hex(out, link.span_id());
    out += R"(","trace_id":")";
    append_hex(out, link.trace_id());
    out += R"(","trace_state":)";
    json::append_string(out, link.trace_state());
    out.push_back('}');
  }
  out.push_back(']');
  return true;
}

}  // namespace

Result<SpanRecord> detail::span_record(const trace::Span& span, std::string_view collector_id,
                                       const std::string& resource_json,
                                       const std::string& scope_json) {
  // Identifiers arrive as raw bytes, not hex: 16 bytes here become 32 characters in the record.
  // The checks run in a fixed order, so a span with several faults reports only the first.
  if (span.trace_id().size() != 16 || all_zero(span.trace_id()))
    return fail("invalid trace id");
  if (span.span_id().size() != 8 || all_zero(span.span_id()))
    return fail("invalid span id");
  // An empty parent is accepted and written as an empty string.
  if (!span.parent_span_id().empty() && span.parent_span_id().size() != 8)
    return fail("invalid parent span id");
  const std::uint64_t start = span.start_time_unix_nano();
  const std::uint64_t end = span.end_time_unix_nano();
  // Equal times pass and give a duration of 0. Refusing start > end also keeps the unsigned `end -
  // start` below from wrapping round.
  if (start == 0 || start > end)
    return fail("invalid span time range");
  // The unsigned cast turns a negative enum value into a huge one (-1 becomes 4294967295), so the
  // single upper bound guards the table index on both sides.
  const auto kind = static_cast<std::uint32_t>(span.kind());
  if (kind > 5)
    return fail("unknown span kind");
  const auto status_code = static_cast<std::uint32_t>(span.status().code());
  if (span.has_status() && status_code > 2)
    return fail("unknown span status");

  SpanRecord record;
  record.collector_id = collector_id;
  record.trace_id = hex_text(span.trace_id());
  record.span_id = hex_text(span.span_id());
  // Division drops the part below a millisecond: 1999999 ns gives 1. The object key is built from
  // this same value.
  record.end_ms = end / 1000000;

  std::string& out = record.json;
  // Only an estimate to save reallocations: 2 attributes and 1 event add 64 * 3 = 192 bytes.
  // Longer text still grows the string.
  out.reserve(512 + resource_json.size() + scope_json.size() +
              64 * static_cast<std::size_t>(span.attributes_size() + span.events_size() +
                                            span.links_size()) +
              span.name().size());
  // No opening brace is written here: the head has to supply it, and each literal that follows
  // starts its member with a comma.
  out += record_head(Signal::traces);
  out += R"(,"collector_id":)";
  json::append_string(out, collector_id);
  out += R"(,"trace_id":")";
  out += record.trace_id;
  out += R"(","span_id":")";
  out += record.span_id;
  out += R"(","parent_span_id":")";
  append_hex(out, span.parent_span_id());
  out += R"(","trace_state":)";
  json::append_string(out, span.trace_state());
  out += R"(,"name":)";
  json::append_string(out, span.name());
  out += R"(,"kind":")";
  out += kKindWords[kind];
  out += R"(","start_ms":)";
  json::append_uint(out, start / 1000000);
  out += R"(,"end_ms":)";
  json::append_uint(out, record.end_ms);
  out += R"(,"start_ns":)";
  json::append_decimal_text(out, start);
  out += R"(,"end_ns":)";
  json::append_decimal_text(out, end);
  out += R"(,"duration_ns":)";
  json::append_uint(out, end - start);
  out += R"(,"status":{"code":")";
  // The code was range-checked only when a status is present, so the table is read only then.
  out += span.has_status() ? kStatusWords[status_code] : "unset";
  out += R"(","message":)";
  // Without a status, protobuf returns the default message, so this writes an empty text.
  json::append_string(out, span.status().message());
  out += R"(},"resource":)";
  // Already JSON text, so it goes in as it is; escaping it would turn the object into a string.
  out += resource_json;
  out += R"(,"scope":)";
  out += scope_json;
  // A repeated key in the span's, an event's or a link's attributes: the same failure whichever
  // list holds it.
  out += R"(,"attributes":)";
  if (Result<void> attributes = append_attributes(out, span.attributes()); !attributes)
    return unexpected(std::move(attributes).error());
  if (!append_events(out, span))
    return fail("duplicate OTLP attribute key");
  out += R"(,"flags":)";
  json::append_uint(out, span.flags());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, span.dropped_attributes_count());
  out += R"(,"dropped_events_count":)";
  json::append_uint(out, span.dropped_events_count());
  out += R"(,"dropped_links_count":)";
  json::append_uint(out, span.dropped_links_count());
  out.push_back('}');
  // Measured on the finished text, since escaping can lengthen it; exactly kMaxRecordBytes still
  // passes.
  if (out.size() > kMaxRecordBytes)
    return fail("span exceeds size limit");
  return record;
}

std::string encode_span(const SpanRecord& record) {
  return record.json;
}

// Takes the text without a copy and leaves `json` unspecified; span_object_key still works
// afterwards, as it does not read that field.
std::string encode_span(SpanRecord&& record) {
  return std::move(record.json);
}

std::string span_object_key(const SpanRecord& record) {
  return record_object_key(record_kind(Signal::traces).key_prefix, record.end_ms,
                           record.collector_id, {record.trace_id, record.span_id});
}

}  // namespace tarn
