// The OTLP export handlers: decode, normalize, store, answer.
#include "tarn/receiver.hpp"

#include <malloc.h>

#include <atomic>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/arena.h>
#include <boost/asio/this_coro.hpp>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/log.hpp"
#include "tarn/metrics.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/record_writer.hpp"
#include "tarn/signal.hpp"
#include "tarn/signals.hpp"

namespace tarn::receiver {
namespace asio = boost::asio;

namespace {

using http::HttpAnswer;

// The success answer: the Export*ServiceResponse without partial_success, which is zero bytes
// in protobuf and "{}" in JSON, in the form of the request.
HttpAnswer stored_answer(BodyFormat format) {
  if (format == BodyFormat::json)
    return HttpAnswer{200, std::string(kJsonContentType), "{}", {}};
  return HttpAnswer{200, std::string(kProtobufContentType), std::string(), {}};
}

HttpAnswer text(unsigned status, std::string_view answer_text) {
  return http::text_answer(status, std::string(answer_text));
}

// Frees a buffer's memory now rather than when the request ends.
void release(std::string& buffer) {
  std::string().swap(buffer);
}

// Large exports may need tens of MiB each for a moment. Once the last large export in progress
// has ended, the memory the allocator kept from them goes back to the system.
class LargeExport {
 public:
  static constexpr std::size_t kLargeBodyBytes = 1024 * 1024;

  explicit LargeExport(std::size_t body_bytes) : large_(body_bytes >= kLargeBodyBytes) {
    if (large_)
      in_progress_.fetch_add(1, std::memory_order_relaxed);
  }
  LargeExport(const LargeExport&) = delete;
  LargeExport& operator=(const LargeExport&) = delete;
  ~LargeExport() {
    if (large_ && in_progress_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      ::malloc_trim(0);
  }

 private:
  static inline std::atomic<int> in_progress_{0};
  bool large_;
};

// A decoded export request on an arena of its own: decoding makes far fewer allocations, and
// everything the request holds is freed at once, as soon as its records (or batches) no longer
// need it, rather than when the request ends.
template <class Message>
class Decoded {
 public:
  Decoded() : arena_(std::in_place, arena_options()) {
    message_ = google::protobuf::Arena::CreateMessage<Message>(&*arena_);
  }
  // Decodes `body` in its format, releasing it in any case.
  bool parse(std::string& body, BodyFormat format, Signal signal) {
    if (format == BodyFormat::json)
      return parse_otlp_json(signal, std::move(body), *message_);
    const bool parsed = message_->ParseFromString(body);
    release(body);
    return parsed;
  }
  const Message& operator*() const { return *message_; }
  const Message* operator->() const { return message_; }
  // Frees the request and everything it holds.
  void release_now() {
    message_ = nullptr;
    arena_.reset();
  }

 private:
  static google::protobuf::ArenaOptions arena_options() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 16 * 1024;
    options.max_block_size = 1024 * 1024;
    return options;
  }
  std::optional<google::protobuf::Arena> arena_;
  Message* message_ = nullptr;
};

// Awaits the storing of a request's records: 200 when everything is stored, otherwise the one
// failure event of the request and 503 with `not_stored_text`.
asio::awaitable<HttpAnswer> answer_after(asio::awaitable<Result<void>> storing,
                                         std::string_view signal, std::string_view not_stored_text,
                                         BodyFormat format) {
  const Result<void> stored = co_await std::move(storing);
  if (!stored) {
    // A request abandoned by its deadline or its client ends here too, with its cancelled store
    // call; its answer is dropped by the front end and it is not a failure to report.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none)
      log::export_failed(signal, failure_category_of(stored.error()));
    co_return http::with_retry_after(text(503, not_stored_text));
  }
  co_return stored_answer(format);
}

// An export body ready to decode: its format, and its bytes with any content encoding undone.
struct ExportBody {
  BodyForm form;
  std::string bytes;
};

// Checks the content headers and undoes the content encoding: the body, or the refusal (415;
// 413 when it decodes to more than max_request_bytes; 400 when it cannot be decoded). The
// encoded body is released as soon as it is decoded.
std::variant<ExportBody, HttpAnswer> export_body(const Config& config,
                                                 const http::RequestHeaders& headers,
                                                 std::string body) {
  std::variant<BodyForm, HttpAnswer> checked =
      check_content_headers(headers, accepted_content(config));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&checked))
    return std::move(*refused);
  const BodyForm form = std::get<BodyForm>(checked);
  if (form.encoding == BodyEncoding::identity)
    return ExportBody{form, std::move(body)};
  DecodedBody decoded = decode_body(form.encoding, body, config.max_request_bytes);
  release(body);
  switch (decoded.outcome) {
    case DecodeOutcome::decoded:
      break;
    case DecodeOutcome::too_large:
      return text(413, http::kBodyTooLargeText);
    case DecodeOutcome::invalid:
      return text(400, kInvalidCompressedText);
  }
  return ExportBody{form, std::move(decoded.bytes)};
}

// The most spans or log records one export may hold.
std::uint64_t max_export_records(const Config& config) {
  return config.max_export_records.value_or(config.max_batch_points);
}

// A request with more records than one export may store is refused without keeping its
// records: each record's text carries its own copy of the resource and scope, so all of them at
// once can be thousands of times the size of the request. Whether the refusal is 400 or 413 is
// decided by the walk over the request with this visitor, which drops every record as soon as it
// is built.
constexpr auto keep_nothing = [](auto /*record*/) { return ok(); };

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
  const Config& config = *state.config;
  std::variant<ExportBody, HttpAnswer> prepared = export_body(config, headers, std::move(body));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&prepared))
    co_return std::move(*refused);
  ExportBody& input = std::get<ExportBody>(prepared);
  const LargeExport large(input.bytes.size());
  Decoded<opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest> request;
  if (!request.parse(input.bytes, input.form.format, Signal::metrics))
    co_return text(400, kInvalidMetricsText);

  Result<std::vector<MetricBatch>> batches =
      split_metric_batches(request->resource_metrics(), config.collector_id,
                           config.max_batch_points, config.max_batch_bytes);
  request.release_now();  // the batches hold their own copies
  if (!batches)
    co_return text(400, kInvalidMetricDataText);

  co_return co_await answer_after(
      write_metric_batches(state.sink, std::move(*batches), config.max_batch_points,
                           config.max_batch_bytes, state.spool),
      "metrics", kMetricsNotStoredText, input.form.format);
}

asio::awaitable<HttpAnswer> export_traces(const ReceiverState& state,
                                          const http::RequestHeaders& headers, std::string body) {
  const Config& config = *state.config;
  std::variant<ExportBody, HttpAnswer> prepared = export_body(config, headers, std::move(body));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&prepared))
    co_return std::move(*refused);
  ExportBody& input = std::get<ExportBody>(prepared);
  const LargeExport large(input.bytes.size());
  Decoded<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest> request;
  if (!request.parse(input.bytes, input.form.format, Signal::traces))
    co_return text(400, kInvalidTracesText);

  if (span_count(request->resource_spans()) > max_export_records(config)) {
    const bool valid =
        walk_spans(request->resource_spans(), config.collector_id, keep_nothing).has_value();
    co_return valid ? text(413, kTooManySpansText) : text(400, kInvalidSpanText);
  }
  Result<std::vector<SpanRecord>> records =
      normalize_spans(request->resource_spans(), config.collector_id);
  request.release_now();
  if (!records)
    co_return text(400, kInvalidSpanText);

  co_return co_await answer_after(
      write_spans(state.sink, std::move(*records), span_log_writing(config), state.spool), "traces",
      kTracesNotStoredText, input.form.format);
}

asio::awaitable<HttpAnswer> export_logs(const ReceiverState& state,
                                        const http::RequestHeaders& headers, std::string body) {
  const Config& config = *state.config;
  std::variant<ExportBody, HttpAnswer> prepared = export_body(config, headers, std::move(body));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&prepared))
    co_return std::move(*refused);
  ExportBody& input = std::get<ExportBody>(prepared);
  const LargeExport large(input.bytes.size());
  Decoded<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest> request;
  if (!request.parse(input.bytes, input.form.format, Signal::logs))
    co_return text(400, kInvalidLogsText);

  if (log_record_count(request->resource_logs()) > max_export_records(config)) {
    const bool valid =
        walk_logs(request->resource_logs(), config.collector_id, keep_nothing).has_value();
    co_return valid ? text(413, kTooManyLogRecordsText) : text(400, kInvalidLogRecordText);
  }
  Result<std::vector<LogEntry>> records =
      normalize_logs(request->resource_logs(), config.collector_id);
  request.release_now();
  if (!records)
    co_return text(400, kInvalidLogRecordText);

  co_return co_await answer_after(
      write_log_entries(state.sink, std::move(*records), span_log_writing(config), state.spool),
      "logs", kLogsNotStoredText, input.form.format);
}

SpanLogWriting span_log_writing(const Config& config) {
  SpanLogWriting how;
  how.mode = config.span_log_writes == SpanLogWrites::bulk ? SpanLogWriting::Mode::bulk
                                                           : SpanLogWriting::Mode::put;
  how.put_concurrency = config.put_concurrency;
  how.max_batch_points = config.max_batch_points;
  how.max_batch_bytes = config.max_batch_bytes;
  return how;
}

http::ExportHandlers make_export_handlers(std::shared_ptr<const ReceiverState> state) {
  return http::ExportHandlers{handler_for(state, Signal::metrics),
                              handler_for(state, Signal::traces), handler_for(state, Signal::logs)};
}

}  // namespace tarn::receiver
