// The OTLP export handlers: decode, normalize, store, answer.
#include "tarn/receiver.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/arena.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A decoded export request on an arena of its own, sized from the body: decoding makes far fewer
// allocations, and everything the request holds is freed at once, as soon as its records are
// built (or its batches no longer need it), rather than when the request ends.
template <class Message>
class Decoded {
 public:
  explicit Decoded(std::size_t body_bytes)
      : arena_(std::make_shared<google::protobuf::Arena>(arena_options(body_bytes))) {
    message_ = google::protobuf::Arena::CreateMessage<Message>(arena_.get());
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
  // What keeps the request alive, for whatever refers to its messages beyond this object.
  std::shared_ptr<const void> owner() const { return arena_; }

 private:
  // The first block holds about what a decoded request of this body takes (protobuf's own
  // structures are a few times its encoding), between 16 KiB and 1 MiB.
  static google::protobuf::ArenaOptions arena_options(std::size_t body_bytes) {
    google::protobuf::ArenaOptions options;
    options.start_block_size =
        std::clamp<std::size_t>(std::bit_ceil(2 * body_bytes + 1), 16 * 1024, 1024 * 1024);
    options.max_block_size = 1024 * 1024;
    return options;
  }
  std::shared_ptr<google::protobuf::Arena> arena_;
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

// How the export of spans or of log records is read and written: one row per signal, so that
// both take the one road of export_records.
template <class Request, class Groups, class Record>
struct RecordExport {
  Signal signal;
  std::string_view signal_word;       // of the failure event
  std::string_view invalid_text;      // 400: the body does not decode
  std::string_view invalid_record;    // 400: a record cannot be normalized
  std::string_view too_many_records;  // 413
  std::string_view not_stored;        // 503
  const Groups& (*groups)(const Request&);
  std::uint64_t (*count)(const Groups&);
  bool (*valid)(const Groups&, std::string_view collector_id);
  Result<std::vector<Record>> (*normalize)(const Groups&, std::string_view collector_id);
  asio::awaitable<Result<void>> (*write)(std::shared_ptr<DrevonSink>, std::vector<Record>,
                                         SpanLogWriting, std::shared_ptr<SpoolRoute>);
};

using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

const RecordExport<TracesRequest, ResourceSpansList, SpanRecord> kTraces{
    Signal::traces,
    "traces",
    kInvalidTracesText,
    kInvalidSpanText,
    kTooManySpansText,
    kTracesNotStoredText,
    [](const TracesRequest& request) -> const ResourceSpansList& {
      return request.resource_spans();
    },
    &span_count,
    [](const ResourceSpansList& groups, std::string_view collector_id) {
      return walk_spans(groups, collector_id, keep_nothing).has_value();
    },
    &normalize_spans,
    [](std::shared_ptr<DrevonSink> sink, std::vector<SpanRecord> records, SpanLogWriting how,
       std::shared_ptr<SpoolRoute> spool) {
      return write_spans(std::move(sink), std::move(records), how, std::move(spool));
    },
};

const RecordExport<LogsRequest, ResourceLogsList, LogEntry> kLogs{
    Signal::logs,
    "logs",
    kInvalidLogsText,
    kInvalidLogRecordText,
    kTooManyLogRecordsText,
    kLogsNotStoredText,
    [](const LogsRequest& request) -> const ResourceLogsList& { return request.resource_logs(); },
    &log_record_count,
    [](const ResourceLogsList& groups, std::string_view collector_id) {
      return walk_logs(groups, collector_id, keep_nothing).has_value();
    },
    &normalize_logs,
    [](std::shared_ptr<DrevonSink> sink, std::vector<LogEntry> records, SpanLogWriting how,
       std::shared_ptr<SpoolRoute> spool) {
      return write_log_entries(std::move(sink), std::move(records), how, std::move(spool));
    },
};

// What a request's body became, ready to be written: its records (or batches), the format of
// the answer, and the bytes of its decoded body.
template <class Records>
struct Converted {
  Records records;
  BodyFormat format = BodyFormat::protobuf;
  std::size_t decoded_bytes = 0;
};

// Decodes, judges the count and normalizes the spans or log records of one export: the records,
// or the refusal. Pure work on what the request owns, done on its loop or on the decoding threads.
template <class Request, class Groups, class Record>
std::variant<Converted<std::vector<Record>>, HttpAnswer> convert_records(
    const Config& config, const http::RequestHeaders& headers, std::string body,
    const RecordExport<Request, Groups, Record>& kind) {
  std::variant<ExportBody, HttpAnswer> prepared = export_body(config, headers, std::move(body));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&prepared))
    return std::move(*refused);
  ExportBody& input = std::get<ExportBody>(prepared);
  const std::size_t decoded_bytes = input.bytes.size();
  Decoded<Request> request(decoded_bytes);
  if (!request.parse(input.bytes, input.form.format, kind.signal))
    return text(400, kind.invalid_text);

  const Groups& groups = kind.groups(*request);
  if (kind.count(groups) > max_export_records(config)) {
    return kind.valid(groups, config.collector_id) ? text(413, kind.too_many_records)
                                                   : text(400, kind.invalid_record);
  }
  Result<std::vector<Record>> records = kind.normalize(groups, config.collector_id);
  if (!records)
    return text(400, kind.invalid_record);
  return Converted<std::vector<Record>>{std::move(*records), input.form.format, decoded_bytes};
}

// The same for a metrics export: the batches, which refer to the decoded request and keep it as
// long as they need it, or the refusal.
std::variant<Converted<std::vector<MetricBatch>>, HttpAnswer> convert_metrics(
    const Config& config, const http::RequestHeaders& headers, std::string body) {
  std::variant<ExportBody, HttpAnswer> prepared = export_body(config, headers, std::move(body));
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&prepared))
    return std::move(*refused);
  ExportBody& input = std::get<ExportBody>(prepared);
  const std::size_t decoded_bytes = input.bytes.size();
  Decoded<opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest> request(
      decoded_bytes);
  if (!request.parse(input.bytes, input.form.format, Signal::metrics))
    return text(400, kInvalidMetricsText);
  Result<std::vector<MetricBatch>> batches = split_metric_batches_in_place(
      request->resource_metrics(), config.collector_id, config.max_batch_points,
      config.max_batch_bytes, request.owner());
  if (!batches)
    return text(400, kInvalidMetricDataText);
  // A large request is held in its encodings while it is written: they are made here, and the
  // decoded request freed, rather than once the request is back on its loop.
  compact_large_metric_request(*batches);
  return Converted<std::vector<MetricBatch>>{std::move(*batches), input.form.format, decoded_bytes};
}

// A body at least this long, or this long compressed, is decoded and normalized on the decoding
// threads, so that its connection's event loop goes on serving its other connections meanwhile;
// smaller ones cost less than the hand-over.
constexpr std::size_t kAsideBodyBytes = 256 * 1024;
constexpr std::size_t kAsideCompressedBodyBytes = 64 * 1024;

bool converted_aside(const http::RequestHeaders& headers, std::size_t body_bytes) {
  if (body_bytes >= kAsideBodyBytes)
    return true;
  const std::optional<std::string_view> encoding = headers.first("content-encoding");
  return body_bytes >= kAsideCompressedBodyBytes && encoding && *encoding != "identity";
}

// The decoding threads: two, started at the first large body. Only the conversion of a request
// runs there; the request's coroutine waits for it on its own loop.
asio::thread_pool& decoding_threads() {
  static asio::thread_pool threads(2);
  return threads;
}

// `convert()` on the decoding threads when the body is large, else right here; the caller goes on
// on its own loop either way. The caller waits for the conversion to finish, even when the request
// is cancelled meanwhile, so `convert` may refer to the caller's frame. The conversion cannot be
// cancelled, so the spawn is given no cancellation slot: connected to the caller's, a cancellation
// that came while the finished conversion's resumption waited to run would be delivered (on a
// decoding thread) to the spawn's signal after the caller had resumed and freed it.
template <class Convert>
asio::awaitable<std::invoke_result_t<Convert&>> convert_where_fits(
    const http::RequestHeaders& headers, std::size_t body_bytes, Convert convert) {
  using Outcome = std::invoke_result_t<Convert&>;
  if (!converted_aside(headers, body_bytes))
    co_return convert();
  std::optional<Outcome> outcome;
  co_await asio::co_spawn(
      decoding_threads(),
      [&convert, &outcome]() -> asio::awaitable<void> {
        outcome.emplace(convert());
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::move(*outcome);
}

// The export of spans or log records: convert, write, answer.
template <class Request, class Groups, class Record>
asio::awaitable<HttpAnswer> export_records(const ReceiverState& state,
                                           const http::RequestHeaders& headers, std::string body,
                                           const RecordExport<Request, Groups, Record>& kind) {
  const Config& config = *state.config;
  const std::size_t body_bytes = body.size();
  // Counted from the body's arrival, so that a large body refused, or converted while another
  // large export ends, is counted too; a compressed body from its decoded size below.
  const LargeExport large_body(body_bytes);
  std::variant<Converted<std::vector<Record>>, HttpAnswer> converted = co_await convert_where_fits(
      headers, body_bytes, [&] { return convert_records(config, headers, std::move(body), kind); });
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&converted))
    co_return std::move(*refused);
  Converted<std::vector<Record>>& input = std::get<0>(converted);
  const LargeExport large_decoded(input.decoded_bytes);
  co_return co_await answer_after(
      kind.write(state.sink, std::move(input.records), span_log_writing(config), state.spool),
      kind.signal_word, kind.not_stored, input.format);
}

asio::awaitable<HttpAnswer> run_export(std::shared_ptr<const ReceiverState> state, Signal signal,
                                       const http::RequestHeaders& headers, std::string body) {
  switch (signal) {
    case Signal::metrics:
      co_return co_await export_metrics(*state, headers, std::move(body));
    case Signal::traces:
      co_return co_await export_records(*state, headers, std::move(body), kTraces);
    case Signal::logs:
      break;
  }
  co_return co_await export_records(*state, headers, std::move(body), kLogs);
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
  const std::size_t body_bytes = body.size();
  const LargeExport large_body(body_bytes);  // as for spans and log records
  std::variant<Converted<std::vector<MetricBatch>>, HttpAnswer> converted =
      co_await convert_where_fits(
          headers, body_bytes, [&] { return convert_metrics(config, headers, std::move(body)); });
  if (HttpAnswer* refused = std::get_if<HttpAnswer>(&converted))
    co_return std::move(*refused);
  Converted<std::vector<MetricBatch>>& input = std::get<0>(converted);
  const LargeExport large_decoded(input.decoded_bytes);
  co_return co_await answer_after(
      write_metric_batches(state.sink, std::move(input.records), config.max_batch_points,
                           config.max_batch_bytes, state.spool),
      "metrics", kMetricsNotStoredText, input.format);
}

asio::awaitable<HttpAnswer> export_traces(const ReceiverState& state,
                                          const http::RequestHeaders& headers, std::string body) {
  return export_records(state, headers, std::move(body), kTraces);
}

asio::awaitable<HttpAnswer> export_logs(const ReceiverState& state,
                                        const http::RequestHeaders& headers, std::string body) {
  return export_records(state, headers, std::move(body), kLogs);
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
