// The builders of one record each, used by the walk (walks.cpp). Private to tarn-signals.
#pragma once

#include <string>
#include <string_view>

#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "tarn/error.hpp"
#include "tarn/signals.hpp"

namespace tarn::detail {

// The record of one span under the resource and scope objects of its groups; the span steps
// and their failures as listed at walk_spans.
Result<SpanRecord> span_record(const opentelemetry::proto::trace::v1::Span& span,
                               std::string_view collector_id, const std::string& resource_json,
                               const std::string& scope_json);

// The entry of one log record under the resource and scope objects of its groups; the record
// steps and their failures as listed at walk_logs.
Result<LogEntry> log_entry(const opentelemetry::proto::logs::v1::LogRecord& log,
                           std::string_view collector_id, const std::string& resource_json,
                           const std::string& scope_json);

}  // namespace tarn::detail
