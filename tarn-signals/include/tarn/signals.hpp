// Span and log records: every OTLP span and log record of an export becomes one stored JSON
// record with its object key.
//
// Order of use for one export request:
//   normalize_spans -> for each record: encode_span, span_object_key
//   normalize_logs  -> for each record: encode_log_entry, log_object_key
// Normalization is pure and all-or-nothing: every record of the request, or the first failure
// and no record at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "tarn/error.hpp"

namespace tarn {

// ---------------------------------------------------------------------------------------------
// Spans

// One stored span record. A span has no record_id: collector, trace and span identifier name it.
struct SpanRecord {
  std::string collector_id;
  std::string trace_id;  // 32 lowercase hexadecimal digits
  std::string span_id;   // 16 lowercase hexadecimal digits
  std::uint64_t end_ms = 0;
  // The record's canonical JSON, as built by normalize_spans.
  std::string json;
};

// Every span of a traces export, resource by resource, scope by scope, span by span. Failures,
// in the order tested: "invalid collector identity", "duplicate OTLP attribute key" (resource,
// scope), then per span "invalid trace id", "invalid span id", "invalid parent span id",
// "invalid span time range", "unknown span kind", "unknown span status", "duplicate OTLP
// attribute key" (events, links, span), "span exceeds size limit" (above 262,144 bytes).
Result<std::vector<SpanRecord>> normalize_spans(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::trace::v1::ResourceSpans>&
        resource_spans,
    std::string_view collector_id);

// The record's canonical JSON.
std::string encode_span(const SpanRecord& record);

// "trace/v2/YYYY/MM/DD/<collector_id>/<trace_id>/<span_id>.json", the date being the UTC date of
// end_ms.
std::string span_object_key(const SpanRecord& record);

// ---------------------------------------------------------------------------------------------
// Log records

// One stored log record.
struct LogEntry {
  std::string collector_id;
  std::string record_id;           // 64 lowercase hexadecimal digits
  std::uint64_t timestamp_ms = 0;  // effective time: event time, else observed time
  // The record's canonical JSON, as built by normalize_logs (record_id in place).
  std::string json;
};

// Every log record of a logs export, resource by resource, scope by scope, record by record.
// Failures: "invalid collector identity", "duplicate OTLP attribute key" (resource, scope, body,
// attributes), "log requires an event or observed timestamp", "invalid log trace id",
// "invalid log span id", "log record exceeds size limit" (above 262,144 bytes).
Result<std::vector<LogEntry>> normalize_logs(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::logs::v1::ResourceLogs>&
        resource_logs,
    std::string_view collector_id);

// The record's canonical JSON.
std::string encode_log_entry(const LogEntry& entry);

// "logs/v2/YYYY/MM/DD/<collector_id>/<record_id>.json", the date being the UTC date of
// timestamp_ms.
std::string log_object_key(const LogEntry& entry);

}  // namespace tarn
