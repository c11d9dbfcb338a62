// The OTLP export handlers: decode, normalize, store, answer.
#include "tarn/receiver.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tarn/log.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/metrics.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace tarn::receiver {
namespace asio = boost::asio;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;
template <class Message>
using Repeated = google::protobuf::RepeatedPtrField<Message>;

namespace {

using http::HttpAnswer;

// The success answer: the encoded Export*ServiceResponse without partial_success, which is
// zero bytes.
HttpAnswer stored_answer() {
  return HttpAnswer{200, std::string(kProtobufContentType), std::string(), {}};
}

HttpAnswer text(unsigned status, std::string_view answer_text) {
  return http::text_answer(status, std::string(answer_text));
}

// Frees a buffer's memory now rather than when the request ends.
void release(std::string& buffer) {
  std::string().swap(buffer);
}

// Awaits the storing of a request's records: 200 when everything is stored, otherwise the one
// failure event of the request and 503 with `not_stored_text`.
asio::awaitable<HttpAnswer> answer_after(asio::awaitable<Result<void>> storing,
                                         std::string_view signal,
                                         std::string_view not_stored_text) {
  const Result<void> stored = co_await std::move(storing);
  if (!stored) {
    // A request abandoned by its deadline or its client ends here too, with its cancelled store
    // call; its answer is dropped by the front end and it is not a failure to report.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none)
      log::export_failed(signal, failure_category_of(stored.error()));
    co_return http::with_retry_after(text(503, not_stored_text));
  }
  co_return stored_answer();
}

// Writes the records one object at a time, in order; the next starts only when the previous is
// stored. A record whose JSON is longer than 262144 bytes fails with the error `too_large`.
template <class Record>
asio::awaitable<Result<void>> write_each(std::shared_ptr<DrevonSink> sink,
                                         std::vector<Record> records,
                                         std::string (*encode)(const Record&),
                                         std::string (*object_key)(const Record&),
                                         std::string too_large) {
  for (Record& record : records) {
    std::string json = encode(record);
    if (json.size() > kMaxRecordBytes)
      co_return fail(too_large);
    std::string key = object_key(record);
    release(record.json);
    Result<void> written = co_await write_object(sink, std::move(key), std::move(json));
    if (!written)
      co_return written;
  }
  co_return ok();
}

// A request with more records than one export may store is refused without building its
// records: each record's text carries its own copy of the resource and scope, so all of them
// at once can be thousands of times the size of the request. Whether the refusal is 400 or 413
// is decided by normalizing the request in slices of at most this many records under one
// resource and scope, each slice's records dropped before the next.
constexpr int kSliceRecords = 64;

std::uint64_t span_count(const Repeated<otlp_trace::ResourceSpans>& resource_spans) {
  std::uint64_t count = 0;
  for (const otlp_trace::ResourceSpans& resource_group : resource_spans)
    for (const otlp_trace::ScopeSpans& scope_group : resource_group.scope_spans())
      count += static_cast<std::uint64_t>(scope_group.spans_size());
  return count;
}

std::uint64_t log_record_count(const Repeated<otlp_logs::ResourceLogs>& resource_logs) {
  std::uint64_t count = 0;
  for (const otlp_logs::ResourceLogs& resource_group : resource_logs)
    for (const otlp_logs::ScopeLogs& scope_group : resource_group.scope_logs())
      count += static_cast<std::uint64_t>(scope_group.log_records_size());
  return count;
}

// Whether normalize_spans accepts the whole request, judged slice by slice. A resource without
// scopes and a scope without spans are normalized once too.
bool spans_normalize(const Repeated<otlp_trace::ResourceSpans>& resource_spans,
                     std::string_view collector_id) {
  for (const otlp_trace::ResourceSpans& resource_group : resource_spans) {
    Repeated<otlp_trace::ResourceSpans> slice;
    otlp_trace::ResourceSpans* sliced = slice.Add();
    if (resource_group.has_resource())
      *sliced->mutable_resource() = resource_group.resource();
    sliced->set_schema_url(resource_group.schema_url());
    if (resource_group.scope_spans_size() == 0 && !normalize_spans(slice, collector_id))
      return false;
    for (const otlp_trace::ScopeSpans& scope_group : resource_group.scope_spans()) {
      sliced->clear_scope_spans();
      otlp_trace::ScopeSpans* scope = sliced->add_scope_spans();
      if (scope_group.has_scope())
        *scope->mutable_scope() = scope_group.scope();
      scope->set_schema_url(scope_group.schema_url());
      int next = 0;
      do {
        scope->clear_spans();
        const int end = std::min(next + kSliceRecords, scope_group.spans_size());
        for (; next < end; ++next)
          *scope->add_spans() = scope_group.spans(next);
        if (!normalize_spans(slice, collector_id))
          return false;
      } while (next < scope_group.spans_size());
    }
  }
  return true;
}

// Whether normalize_logs accepts the whole request, judged slice by slice. A resource without
// scopes and a scope without records are normalized once too.
bool logs_normalize(const Repeated<otlp_logs::ResourceLogs>& resource_logs,
                    std::string_view collector_id) {
  for (const otlp_logs::ResourceLogs& resource_group : resource_logs) {
    Repeated<otlp_logs::ResourceLogs> slice;
    otlp_logs::ResourceLogs* sliced = slice.Add();
    if (resource_group.has_resource())
      *sliced->mutable_resource() = resource_group.resource();
    sliced->set_schema_url(resource_group.schema_url());
    if (resource_group.scope_logs_size() == 0 && !normalize_logs(slice, collector_id))
      return false;
    for (const otlp_logs::ScopeLogs& scope_group : resource_group.scope_logs()) {
      sliced->clear_scope_logs();
      otlp_logs::ScopeLogs* scope = sliced->add_scope_logs();
      if (scope_group.has_scope())
        *scope->mutable_scope() = scope_group.scope();
      scope->set_schema_url(scope_group.schema_url());
      int next = 0;
      do {
        scope->clear_log_records();
        const int end = std::min(next + kSliceRecords, scope_group.log_records_size());
        for (; next < end; ++next)
          *scope->add_log_records() = scope_group.log_records(next);
        if (!normalize_logs(slice, collector_id))
          return false;
      } while (next < scope_group.log_records_size());
    }
  }
  return true;
}

enum class Signal { metrics, traces, logs };

asio::awaitable<HttpAnswer> run_export(std::shared_ptr<const ReceiverState> state, Signal signal,
                                       const http::RequestHeaders& headers, std::string body) {
  switch (signal) {
    case Signal::metrics:
      co_return co_await export_metrics(*state, headers, std::move(body));
    case Signal::traces:
      co_return co_await export_traces(*state, headers, std::move(body));
    case Signal::logs:
      break;
  }
  co_return co_await export_logs(*state, headers, std::move(body));
}

http::ExportHandler handler_for(std::shared_ptr<const ReceiverState> state, Signal signal) {
  return [state = std::move(state), signal](const http::RequestHeaders& headers, std::string body) {
    return run_export(state, signal, headers, std::move(body));
  };
}

}  // namespace

asio::awaitable<HttpAnswer> export_metrics(const ReceiverState& state,
                                           const http::RequestHeaders& headers, std::string body) {
  if (std::optional<HttpAnswer> refused = http::check_otlp_headers(headers))
    co_return std::move(*refused);
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  if (!request.ParseFromString(body))
    co_return text(400, kInvalidMetricsText);
  release(body);

  const Config& config = *state.config;
  Result<std::vector<MetricBatch>> batches =
      split_metric_batches(request.resource_metrics(), config.collector_id, config.max_batch_points,
                           config.max_batch_bytes);
  request.Clear();  // the batches hold their own copies
  if (!batches)
    co_return text(400, kInvalidMetricDataText);

  co_return co_await answer_after(
      write_metric_batches(state.sink, std::move(*batches), config.max_batch_points,
                           config.max_batch_bytes),
      "metrics", kMetricsNotStoredText);
}

asio::awaitable<HttpAnswer> export_traces(const ReceiverState& state,
                                          const http::RequestHeaders& headers, std::string body) {
  if (std::optional<HttpAnswer> refused = http::check_otlp_headers(headers))
    co_return std::move(*refused);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  if (!request.ParseFromString(body))
    co_return text(400, kInvalidTracesText);
  release(body);

  const Config& config = *state.config;
  if (span_count(request.resource_spans()) > config.max_batch_points) {
    const bool valid = spans_normalize(request.resource_spans(), config.collector_id);
    co_return valid ? text(413, kTooManySpansText) : text(400, kInvalidSpanText);
  }
  Result<std::vector<SpanRecord>> records =
      normalize_spans(request.resource_spans(), config.collector_id);
  request.Clear();
  if (!records)
    co_return text(400, kInvalidSpanText);

  co_return co_await answer_after(
      write_each<SpanRecord>(state.sink, std::move(*records), &encode_span, &span_object_key,
                             "span too large"),
      "traces", kTracesNotStoredText);
}

asio::awaitable<HttpAnswer> export_logs(const ReceiverState& state,
                                        const http::RequestHeaders& headers, std::string body) {
  if (std::optional<HttpAnswer> refused = http::check_otlp_headers(headers))
    co_return std::move(*refused);
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  if (!request.ParseFromString(body))
    co_return text(400, kInvalidLogsText);
  release(body);

  const Config& config = *state.config;
  if (log_record_count(request.resource_logs()) > config.max_batch_points) {
    const bool valid = logs_normalize(request.resource_logs(), config.collector_id);
    co_return valid ? text(413, kTooManyLogRecordsText) : text(400, kInvalidLogRecordText);
  }
  Result<std::vector<LogEntry>> records =
      normalize_logs(request.resource_logs(), config.collector_id);
  request.Clear();
  if (!records)
    co_return text(400, kInvalidLogRecordText);

  co_return co_await answer_after(
      write_each<LogEntry>(state.sink, std::move(*records), &encode_log_entry, &log_object_key,
                           "log record too large"),
      "logs", kLogsNotStoredText);
}

http::ExportHandlers make_export_handlers(std::shared_ptr<const ReceiverState> state) {
  return http::ExportHandlers{handler_for(state, Signal::metrics),
                              handler_for(state, Signal::traces), handler_for(state, Signal::logs)};
}

}  // namespace tarn::receiver
