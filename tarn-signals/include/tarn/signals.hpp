// Span and log records: every OTLP span and log record of an export becomes one stored JSON
// record with its object key.
//
// One walk goes over a traces or a logs export in order (walk_spans, walk_logs) and hands each
// record, as soon as it is built, to a visitor; the first failure ends it. The rest is that walk
// with a visitor:
//   normalize_spans / normalize_logs   keep every record: the request's records or its failure
//   a visitor that keeps nothing       judges a request of any size in bounded memory
// and for each kept record: encode_span, span_object_key / encode_log_entry, log_object_key.
// Normalization is pure and all-or-nothing: every record of the request, or the first failure
// and no record at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "tarn/error.hpp"

namespace tarn {

// ---------------------------------------------------------------------------------------------
// Records

// One stored span record. A span has no record_id: collector, trace and span identifier name it.
struct SpanRecord {
  std::string collector_id;
  std::string trace_id;  // 32 lowercase hexadecimal digits
  std::string span_id;   // 16 lowercase hexadecimal digits
  std::uint64_t end_ms = 0;
  // The record's canonical JSON, as built by normalize_spans.
  std::string json;
};

// One stored log record.
struct LogEntry {
  std::string collector_id;
  std::string record_id;           // 64 lowercase hexadecimal digits
  std::uint64_t timestamp_ms = 0;  // effective time: event time, else observed time
  // The record's canonical JSON, as built by normalize_logs (record_id in place).
  std::string json;
};

// ---------------------------------------------------------------------------------------------
// The walk

using ResourceSpansList =
    google::protobuf::RepeatedPtrField<opentelemetry::proto::trace::v1::ResourceSpans>;
using ResourceLogsList =
    google::protobuf::RepeatedPtrField<opentelemetry::proto::logs::v1::ResourceLogs>;

// Receive each record of a walk; a failure ends the walk with it.
using SpanVisitor = std::function<Result<void>(SpanRecord record)>;
using LogVisitor = std::function<Result<void>(LogEntry entry)>;

// Builds every span of a traces export, resource by resource, scope by scope, span by span, and
// hands each record to `visit` as soon as it is built. Failures, in the order tested: "invalid
// collector identity", "duplicate OTLP attribute key" (resource, scope), then per span "invalid
// trace id", "invalid span id", "invalid parent span id", "invalid span time range", "unknown
// span kind", "unknown span status", "duplicate OTLP attribute key" (span, events, links), "span
// exceeds size limit" (above 262,144 bytes); and the first failure of `visit`.
Result<void> walk_spans(const ResourceSpansList& resource_spans, std::string_view collector_id,
                        const SpanVisitor& visit);

// The same for every log record of a logs export. Failures: "invalid collector identity",
// "duplicate OTLP attribute key" (resource, scope, body, attributes), "log requires an event or
// observed timestamp", "invalid log trace id", "invalid log span id", "log record exceeds size
// limit" (above 262,144 bytes); and the first failure of `visit`.
Result<void> walk_logs(const ResourceLogsList& resource_logs, std::string_view collector_id,
                       const LogVisitor& visit);

// The number of spans or log records in an export, counted without building any.
std::uint64_t span_count(const ResourceSpansList& resource_spans);
std::uint64_t log_record_count(const ResourceLogsList& resource_logs);

// ---------------------------------------------------------------------------------------------
// Normalization: the walk keeping every record

// Every span record of a traces export in export order, or the first failure of walk_spans.
Result<std::vector<SpanRecord>> normalize_spans(const ResourceSpansList& resource_spans,
                                                std::string_view collector_id);

// Every log record of a logs export in export order, or the first failure of walk_logs.
Result<std::vector<LogEntry>> normalize_logs(const ResourceLogsList& resource_logs,
                                             std::string_view collector_id);

// ---------------------------------------------------------------------------------------------
// Stored text and object keys

// The record's canonical JSON. The overload for a record that is no longer needed takes its text
// over.
std::string encode_span(const SpanRecord& record);
std::string encode_span(SpanRecord&& record);
// "trace/v2/YYYY/MM/DD/<collector_id>/<trace_id>/<span_id>.json", the date being the UTC date of
// end_ms.
std::string span_object_key(const SpanRecord& record);

// The record's canonical JSON (taken over by the overload for an entry no longer needed).
std::string encode_log_entry(const LogEntry& entry);
std::string encode_log_entry(LogEntry&& entry);
// "logs/v2/YYYY/MM/DD/<collector_id>/<record_id>.json", the date being the UTC date of
// timestamp_ms.
std::string log_object_key(const LogEntry& entry);

}  // namespace tarn
